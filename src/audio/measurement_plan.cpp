#include "audio/measurement_plan.hpp"

#include <algorithm>
#include <cstdint>

#include "audio/grids/fourier_resampler.hpp"
#include "audio/memory_budget.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {
namespace {


// Resampling may make this many samples per byte of the file, and per
// decoded sample, before the work counts as out of proportion. Real files
// stay far below: an 8 kbit/s mono MP3 brought to 48000 Hz makes 48 per byte.
constexpr std::size_t kMostSamplesPerByte = 1024;
// Below this many resampled samples (seconds of audio) any file is measured.
constexpr std::size_t kAlwaysMeasured = std::size_t{1} << 20;

std::size_t block_bytes(std::size_t frames, int channels) {
  return frames * static_cast<std::size_t>(std::max(channels, 1)) * sizeof(float);
}

// The meter's list of gating blocks (one per 100 ms) and its state.
std::size_t meter_bytes(std::size_t frames, int rate) {
  return frames / static_cast<std::size_t>(std::max(rate, 1)) * 10 * sizeof(double) + 4096;
}

std::size_t resampled_bytes(std::size_t frames, int channels, int rate) {
  const std::size_t target = resampled_frame_count(frames, rate, kMeasuringRate);
  const std::size_t grids = target > 0 ? GridResampling::working_bytes(frames, channels, target) : 0;
  return block_bytes(frames, channels) + grids + GridResampling::stream_bytes(kMeterPiece, channels) +
         meter_bytes(frames, rate);
}

std::size_t oversampled_bytes(std::size_t frames, int channels, int rate) {
  const std::size_t grids = frames > 0 ? GridResampling::working_bytes(frames, 1, frames) : 0;
  return block_bytes(frames, channels) + grids + meter_bytes(frames, rate);
}

std::size_t sample_peak_bytes(std::size_t frames, int channels, int rate) {
  return block_bytes(frames, channels) + meter_bytes(frames, rate);
}

std::string shortfall(std::size_t needed, std::size_t budget) {
  return "needs " + memory_size_text(needed) + " of the " + memory_size_text(budget) + " set aside for measuring";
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
  return resampled_bytes(frames, channels, rate);
}

MeasurementPlan plan_measurement(std::size_t frames, int channels, int rate, std::size_t file_bytes,
                                 std::size_t budget, bool resampler) {
  MeasurementPlan plan;
  const bool differs = rate != kMeasuringRate;
  if (resampler) {
    const std::size_t target = resampled_frame_count(frames, rate, kMeasuringRate);
    const std::size_t made = target * static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t decoded = frames * static_cast<std::size_t>(std::max(channels, 1));
    if (made > kAlwaysMeasured && made / kMostSamplesPerByte > std::max(file_bytes, decoded)) {
      throw ValueFailure("File refused: resampling its " + std::to_string(frames) + " frames at " +
                         std::to_string(rate) + " Hz to " + std::to_string(kMeasuringRate) + " Hz would make " +
                         std::to_string(target) + " frames, out of all proportion to its size of " +
                         std::to_string(file_bytes) + " bytes");
    }
    plan.bytes = resampled_bytes(frames, channels, rate);
    if (plan.bytes <= budget) {
      plan.resample = plan.oversample = true;
      return plan;
    }
    // A file already at the measuring rate loses only the pairing of its
    // channels on shared grids, which is not worth a line of its own.
    if (differs) plan.resampling_left_out = shortfall(plan.bytes, budget);
  }
  if (resampler) {
    plan.bytes = oversampled_bytes(frames, channels, rate);
    if (plan.bytes <= budget) {
      plan.oversample = true;
      return plan;
    }
    plan.oversampling_left_out = shortfall(plan.bytes, budget);
  }
  plan.bytes = sample_peak_bytes(frames, channels, rate);
  if (plan.bytes > budget) {
    throw file_too_long(plan.bytes, "of the " + memory_size_text(budget) + " set aside for measuring");
  }
  return plan;
}

}  // namespace tavrel::audio
