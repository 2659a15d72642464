// What a measurement will do and how much memory it needs, known before
// anything large is allocated: the sizes follow from the frame count, the
// channels and the rates alone. The measurement reserves that much from the
// process's budget (memory_budget.hpp) and, when the full measurement cannot
// fit, leaves out first the resampling to 48000 Hz (measuring at the file's
// own rate) and then the oversampling (taking the sample peak), as it does
// when those steps fail.
#pragma once

#include <cstddef>
#include <string>

namespace tavrel::audio {

inline constexpr int kMeasuringRate = 48000;
// Frames of the measured signal handed to the loudness meter at a time.
inline constexpr std::size_t kMeterPiece = std::size_t{1} << 15;

// The number of frames that `frames` frames at `rate` Hz become at
// `target_rate` Hz: frames x target_rate formed exactly, divided by `rate` in
// double precision, truncated toward zero (1000 frames at 44100 Hz give 1088
// at 48000 Hz; 1 frame at 96000 Hz gives 0). Throws ValueFailure when a rate
// is not positive or the product does not fit in 64 bits.
std::size_t resampled_frame_count(std::size_t frames, int rate, int target_rate);

// The most working memory, in bytes, that a full measurement holds at once
// for a file that decodes to `frames` frames of `channels` channels at
// `rate` Hz: the decoded block, the grids of its resampling to 48000 Hz (or
// of its true peak, when it is not resampled) and the pieces that feed the
// meter. An upper bound: the block is given back as the grids are filled.
std::size_t measurement_working_bytes(std::size_t frames, int channels, int rate);

struct MeasurementPlan {
  // Measured on grids at 48000 Hz, two channels to a complex grid and a
  // lone one on a real grid: resampled when the file's rate differs, at the
  // file's own sample positions when not.
  bool resample = false;
  bool oversample = false;   // true peak between the samples (else the sample peak)
  std::size_t bytes = 0;     // working memory at most
  // Why a step was left out ("needs 3.1 GB of the 2.0 GB set aside for
  // measuring"); empty when it was not.
  std::string resampling_left_out;
  std::string oversampling_left_out;
};

// The fullest measurement of such a file whose working memory fits in
// `budget` bytes; `resampler` says whether grids can be had at all. Throws
// MemoryShortage ("File too long to measure in the available memory: needs
// X GB") when not even the decoded block and the meter fit, and
// ValueFailure when resampling would make work out of all proportion to a
// file of `file_bytes` bytes (a header claiming 1 Hz turns a few kilobytes
// into hours at 48000 Hz).
MeasurementPlan plan_measurement(std::size_t frames, int channels, int rate, std::size_t file_bytes,
                                 std::size_t budget, bool resampler);

}  // namespace tavrel::audio
