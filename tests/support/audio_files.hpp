// Real audio files for tests: written through libsndfile or encoded by
// FFmpeg, from signals made here.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoding/ffmpeg_front_end.hpp"

namespace tavrel::testing {

// Writes `samples` (frames x channels, frame by frame) through libsndfile.
inline void write_sound_file(const std::string& path, const std::vector<float>& samples,
                             int channels, int rate,
                             int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // Integer formats clip at full scale instead of wrapping around.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
  ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  sf_close(file);
}

// A sine on every channel: `amplitudes[c]` for channel c (0 leaves it silent).
inline std::vector<float> sine(double frequency, int rate, std::size_t frames,
                               const std::vector<double>& amplitudes, double phase = 0.0) {
  const std::size_t channels = amplitudes.size();
  std::vector<float> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    double value = std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(f) / rate + phase);
    for (std::size_t c = 0; c < channels; ++c) {
      samples[f * channels + c] = static_cast<float>(amplitudes[c] * value);
    }
  }
  return samples;
}

inline double decibels_to_amplitude(double decibels) { return std::pow(10.0, decibels / 20.0); }

inline std::optional<std::string> ffmpeg_program() { return audio::find_executable("ffmpeg"); }

// Runs FFmpeg to make a test file; the arguments are our own fixed text.
inline void run_ffmpeg(const std::string& arguments) {
  std::string command = *ffmpeg_program() + " -nostdin -v error -y " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace tavrel::testing
