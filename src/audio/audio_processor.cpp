#include "audio/audio_processor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <span>

#include "audio/ffmpeg_front_end.hpp"
#include "audio/fourier_resampler.hpp"
#include "audio/loudness_meter.hpp"
#include "audio/sndfile_decoder.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {

bool FRONT_END_AVAILABLE = false;

void load_audio_processor_module() {
  check_sndfile_usable();
  check_loudness_meter_usable();
  // The front end is present when it is built in; whether FFmpeg itself is
  // installed is asked again at every decode, so installing it later works.
  FRONT_END_AVAILABLE = front_end_built();
}

std::string audio_file_extension(const std::string& filepath) {
  std::string lowered = filepath;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string name = lowered.substr(lowered.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  if (name.find_first_not_of('.') == std::string::npos || name.find_first_not_of('.') > dot) {
    return "";
  }
  return name.substr(dot);
}

namespace {

constexpr int kOversampleFactor = 4;

bool decodes_with_sndfile(const std::string& extension) {
  return extension == ".wav" || extension == ".flac" || extension == ".aif" ||
         extension == ".aiff" || extension == ".ogg";
}

bool decodes_with_ffmpeg(const std::string& extension) {
  return extension == ".aac" || extension == ".m4a" || extension == ".mp3";
}

AudioBlock read_compressed(const std::string& filepath, const std::string& extension) {
  if (!FRONT_END_AVAILABLE) {
    throw OtherFailure(
        "The compressed-audio front end is not available in this build. MP3/M4A/AAC support "
        "requires it; use WAV/FLAC files instead.");
  }
  std::optional<std::string> program = find_executable("ffmpeg");
  if (!program) program = find_executable("avconv");
  if (!program) {
    throw OtherFailure(
        "FFmpeg not found. MP3/M4A/AAC support requires FFmpeg. Install it with: sudo apt "
        "install ffmpeg");
  }
  DecodedPcm pcm;
  try {
    pcm = decode_with_ffmpeg(*program, filepath);
  } catch (...) {
    FailureReport report = describe_current_failure();
    throw OtherFailure("Failed to read " + extension +
                       " file. Ensure FFmpeg is installed: sudo apt install ffmpeg. Error: " +
                       report.message);
  }
  const auto channels = static_cast<std::size_t>(pcm.channels);
  const std::size_t values = pcm.bytes.size() / static_cast<std::size_t>(pcm.sample_width);
  if (pcm.bytes.size() % static_cast<std::size_t>(pcm.sample_width) != 0 ||
      values % channels != 0) {
    throw ValueFailure("Decoded audio is not a whole number of frames: " +
                       std::to_string(pcm.bytes.size()) + " bytes of " +
                       std::to_string(pcm.sample_width) + "-byte samples in " +
                       std::to_string(pcm.channels) + " channels");
  }
  AudioBlock block;
  block.samples = scale_pcm_samples(pcm.bytes, pcm.sample_width);
  pcm.bytes = {};
  block.channels = pcm.channels;
  block.frames = values / channels;
  block.sample_rate = pcm.frame_rate;
  return block;
}

}  // namespace

std::size_t resampled_frame_count(std::size_t frames, int rate, int target_rate) {
  std::uint64_t product = 0;
  if (rate <= 0 || target_rate <= 0 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(frames),
                             static_cast<std::uint64_t>(target_rate), &product)) {
    throw ValueFailure("Cannot resample " + std::to_string(frames) + " frames from " +
                       std::to_string(rate) + " Hz to " + std::to_string(target_rate) + " Hz");
  }
  return static_cast<std::size_t>(static_cast<double>(product) / static_cast<double>(rate));
}

AudioBlock AudioProcessor::read_audio_file(const std::string& filepath) const {
  const std::string extension = audio_file_extension(filepath);
  if (decodes_with_sndfile(extension)) return read_with_sndfile(filepath);
  if (decodes_with_ffmpeg(extension)) return read_compressed(filepath, extension);
  throw ValueFailure("Unsupported audio format: " + extension);
}

namespace {

// The true peak of `data`. `resampled`, when given, is the resampling that
// produced `data`; it holds the spectrum of its loudest channel, so that
// channel's oversampling skips the forward transform.
std::optional<double> measure_true_peak(const AudioBlock& data, const ResampledBlock* resampled) {
  try {
    if (data.frames == 0 || data.channels < 1 ||
        data.samples.size() != data.frames * static_cast<std::size_t>(data.channels)) {
      throw ValueFailure("the block holds no samples or is malformed");
    }
    const auto channels = static_cast<std::size_t>(data.channels);

    // Channel peaks; a NaN sample makes its channel's peak NaN, which
    // outranks every number.
    std::vector<float> peaks(channels, 0.0f);
    for (std::size_t i = 0; i < data.samples.size(); i += channels) {
      for (std::size_t c = 0; c < channels; ++c) {
        float magnitude = std::fabs(data.samples[i + c]);
        if (std::isnan(magnitude) || magnitude > peaks[c]) {
          if (!std::isnan(peaks[c])) peaks[c] = magnitude;
        }
      }
    }
    std::size_t loudest = 0;
    for (std::size_t c = 1; c < channels; ++c) {
      if (std::isnan(peaks[loudest])) break;
      if (std::isnan(peaks[c]) || peaks[c] > peaks[loudest]) loudest = c;
    }
    const double sample_peak = peaks[loudest];

    double peak = sample_peak;
    if (resampler_available()) {
      try {
        if (resampled != nullptr &&
            static_cast<std::size_t>(resampled->loudest_channel()) == loudest) {
          peak = resampled->loudest_oversampled_peak(kOversampleFactor);
        } else if (channels == 1) {
          peak = oversampled_peak(data.samples, kOversampleFactor);
        } else {
          std::vector<float> channel(data.frames);
          for (std::size_t f = 0; f < data.frames; ++f) {
            channel[f] = data.samples[f * channels + loudest];
          }
          peak = oversampled_peak(channel, kOversampleFactor);
        }
      } catch (...) {
        console_line("Oversampling error: " + describe_current_failure().message);
        peak = sample_peak;
      }
    }

    if (!(peak > 0.0)) return std::nullopt;
    double level = 20.0 * std::log10(peak);
    if (!std::isfinite(level)) return std::nullopt;
    return level;
  } catch (...) {
    console_line("Error calculating true peak: " + describe_current_failure().message);
    return std::nullopt;
  }
}

}  // namespace

std::optional<MeasurementResult> AudioProcessor::calculate_lufs(const std::string& filepath) const {
  try {
    // A path whose status cannot be read (dangling link, unsearchable folder)
    // counts as missing.
    struct stat status {};
    if (::stat(filepath.c_str(), &status) != 0) {
      console_line("File not found: " + filepath);
      return std::nullopt;
    }
    if (::faccessat(AT_FDCWD, filepath.c_str(), R_OK, AT_EACCESS) != 0) {
      console_line("File not readable: " + filepath);
      return std::nullopt;
    }

    AudioBlock block = read_audio_file(filepath);
    if (block.frames == 0) {
      console_line("Invalid audio data in file: " + filepath);
      return std::nullopt;
    }

    std::optional<ResampledBlock> resampled;
    if (block.sample_rate != sample_rate && resampler_available()) {
      try {
        std::size_t target = resampled_frame_count(block.frames, block.sample_rate, sample_rate);
        if (target > 0) {
          ResampledBlock result =
              fourier_resample_block(block.samples, block.frames, block.channels, target);
          block.samples = std::move(result.samples);
          block.frames = target;
          block.sample_rate = sample_rate;
          resampled = std::move(result);
        }
      } catch (...) {
        // The file is then measured at its own rate.
        console_line("Resampling error for " + filepath + ": " + describe_current_failure().message);
      }
    }

    double lufs = LoudnessMeter(block.sample_rate).integrated_loudness(block);
    std::optional<double> true_peak = measure_true_peak(block, resampled ? &*resampled : nullptr);
    if (!std::isfinite(lufs)) {
      console_line("Invalid LUFS value calculated for " + filepath);
      return std::nullopt;
    }
    return MeasurementResult{lufs, true_peak};
  } catch (...) {
    FailureReport report = describe_current_failure();
    switch (report.kind) {
      case FailureKind::not_found:
        console_line("File not found: " + filepath);
        break;
      case FailureKind::permission:
        console_line("Permission denied accessing file: " + filepath);
        break;
      case FailureKind::value:
        console_line("Value error processing " + filepath + ": " + report.message);
        break;
      case FailureKind::other:
        console_line("Error calculating LUFS for " + filepath + ": " + report.message);
        console_trace(report.trace);
        break;
    }
    return std::nullopt;
  }
}

std::optional<double> AudioProcessor::calculate_true_peak(const AudioBlock& data,
                                                          int /*sample_rate*/) const {
  return measure_true_peak(data, nullptr);
}

}  // namespace tavrel::audio
