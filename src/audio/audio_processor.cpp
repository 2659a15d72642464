#include "audio/audio_processor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "audio/ffmpeg_front_end.hpp"
#include "audio/fourier_resampler.hpp"
#include "audio/loudness_meter.hpp"
#include "audio/sndfile_decoder.hpp"
#include "audio/true_peak.hpp"
#include "audio/worker_pool.hpp"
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

// Frames of the resampled block handed to the loudness meter at a time.
constexpr std::size_t kMeterPiece = std::size_t{1} << 15;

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
  block.samples = scale_pcm_samples(pcm.bytes, pcm.sample_width, pcm.floating);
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

std::size_t measurement_working_bytes(std::size_t frames, int channels, int rate) {
  constexpr int kRate = 48000;
  const std::size_t block = frames * static_cast<std::size_t>(std::max(channels, 1)) * sizeof(float);
  std::size_t grids = 0;
  if (frames > 0 && rate == kRate) {
    grids = GridResampling::working_bytes(frames, 1, frames);
  } else if (frames > 0) {
    const std::size_t target = resampled_frame_count(frames, rate, kRate);
    if (target > 0) grids = GridResampling::working_bytes(frames, channels, target);
  }
  // The pieces of output in flight for the meter, and the meter's list of
  // gating blocks (one a 100 ms).
  const std::size_t pieces = GridResampling::stream_bytes(kMeterPiece, channels);
  const std::size_t blocks = frames / static_cast<std::size_t>(std::max(rate, 1)) * 10 * sizeof(double) + 4096;
  return block + grids + pieces + blocks;
}

AudioBlock AudioProcessor::read_audio_file(const std::string& filepath) const {
  const std::string extension = audio_file_extension(filepath);
  if (decodes_with_sndfile(extension)) return read_with_sndfile(filepath);
  if (decodes_with_ffmpeg(extension)) return read_compressed(filepath, extension);
  throw ValueFailure("Unsupported audio format: " + extension);
}

namespace {

struct Measured {
  double lufs;
  std::optional<double> true_peak;
};

// Resamples the block to `rate` on grids and measures it as it comes off
// them. None when the target count is 0, or after a "Resampling error" line
// when the resampling cannot be set up: the block is then untouched, for
// measuring at its own rate. Once spreading has begun the block is consumed,
// and a failure is the measurement's.
std::optional<Measured> measure_resampled(AudioBlock& block, int rate, const std::string& filepath) {
  std::unique_ptr<GridResampling> resampling;
  try {
    const std::size_t target = resampled_frame_count(block.frames, block.sample_rate, rate);
    if (target == 0) return std::nullopt;
    std::vector<int> channels(static_cast<std::size_t>(block.channels));
    for (int c = 0; c < block.channels; ++c) channels[static_cast<std::size_t>(c)] = c;
    resampling = std::make_unique<GridResampling>(block.samples, block.frames, block.channels, channels, target);
  } catch (...) {
    // The file is then measured at its own rate.
    console_line("Resampling error for " + filepath + ": " + describe_current_failure().message);
    return std::nullopt;
  }
  LoudnessMeter::Measurement loudness = LoudnessMeter(rate).start(block.channels);
  resampling->spread_and_filter(true);
  block.samples = SampleVector();
  const auto channels = static_cast<std::size_t>(block.channels);
  std::vector<float> peaks(channels, 0.0f);
  std::vector<char> nan(channels, 0);
  resampling->stream_output(
      kMeterPiece,
      [&](const float* samples, std::size_t frames, const float* piece_peaks) {
        loudness.add(samples, frames);
        for (std::size_t c = 0; c < channels; ++c) {
          nan[c] |= std::isnan(piece_peaks[c]);
          peaks[c] = std::max(peaks[c], piece_peaks[c]);
        }
      },
      kOversampleFactor);
  for (std::size_t c = 0; c < channels; ++c) {
    if (nan[c]) peaks[c] = std::numeric_limits<float>::quiet_NaN();
  }
  return Measured{loudness.integrated_loudness(), true_peak_of_resampling(*resampling, peaks)};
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

    // One core is this measurement's; its parallel steps take idle ones.
    const CoreLease core;
    // More channels than the meter weighs are refused before decoding, so
    // that a header's claim costs no memory.
    if (decodes_with_sndfile(audio_file_extension(filepath))) {
      const int channels = probe_with_sndfile(filepath).channels;
      if (channels > LoudnessMeter::kMaxChannels) LoudnessMeter(sample_rate).start(channels);
    }
    AudioBlock block = read_audio_file(filepath);
    if (block.frames == 0) {
      console_line("Invalid audio data in file: " + filepath);
      return std::nullopt;
    }

    std::optional<Measured> measured;
    if (block.sample_rate != sample_rate && resampler_available()) {
      measured = measure_resampled(block, sample_rate, filepath);
    }
    if (!measured) {
      const double lufs = LoudnessMeter(block.sample_rate).integrated_loudness(block);
      measured = Measured{lufs, true_peak_of_block(block, true)};
    }
    if (!std::isfinite(measured->lufs)) {
      console_line("Invalid LUFS value calculated for " + filepath);
      return std::nullopt;
    }
    return MeasurementResult{measured->lufs, measured->true_peak};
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
  return true_peak_of_block(data, false);
}

}  // namespace tavrel::audio
