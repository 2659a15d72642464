// Helpers shared by the measurement tests: a private scratch folder, real
// audio files written through libsndfile or encoded by FFmpeg, signal
// generators and a capture of the console.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/ffmpeg_front_end.hpp"
#include "base/console.hpp"

namespace tavrel::audio::testing {

// A folder of its own for one test, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-audio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

inline std::optional<std::string> ffmpeg_program() { return find_executable("ffmpeg"); }

// Runs FFmpeg to make a test file; the arguments are our own fixed text.
inline void run_ffmpeg(const std::string& arguments) {
  std::string command = *ffmpeg_program() + " -nostdin -v error -y " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends the console's two streams to files for the life of the object.
class ConsoleCapture {
 public:
  ConsoleCapture() : lines_(std::tmpfile()), traces_(std::tmpfile()) {
    set_console_streams(lines_, traces_);
  }
  ~ConsoleCapture() {
    set_console_streams(stdout, stderr);
    std::fclose(lines_);
    std::fclose(traces_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The diagnostic lines written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(read(lines_));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::string traces() const { return read(traces_); }

 private:
  static std::string read(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
    std::fseek(file, 0, SEEK_END);
    return text;
  }

  std::FILE* lines_;
  std::FILE* traces_;
};

}  // namespace tavrel::audio::testing
