// A look-ahead true-peak limiter for normalised copies: it keeps the signal's
// peaks between samples under a ceiling with one gain for all channels, and
// leaves every sample alone where the signal stays under it.
//
// Detection: each channel oversampled fourfold by a polyphase
// Kaiser-windowed sinc (64 taps a phase, beta 9; the first phase is the
// sample itself), the largest magnitude of any channel at any phase between
// a sample and the next giving the reduction that interval needs.
//
// Gain, in dB of reduction: the largest reduction needed over the next
// `lookahead` (1.5 ms by default), released exponentially (time constant
// `release`, 50 ms) and snapped to none below 0.001 dB, then averaged over the
// last `lookahead`, so that the gain reaches the full reduction at the peak
// along a ramp with a bounded slope (no clicks). Where the averaged window
// holds no reduction at all, the gain is exactly 1.0, so such samples come
// out bit for bit as they went in.
//
// The file is treated as one period, as the exact true peak treats it: the
// last frames of the file may be handed over before the first (prime), and
// the first frames are read again after the last when it is finished.
//
// Streaming: output lags input by latency() frames. Memory: a few small
// rings per channel, whatever the file's length. Not shared between threads.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace tavrel::render {

struct LimiterSettings {
  int channels = 2;
  int sample_rate = 48000;
  double ceiling_db = -1.0;  // dBTP the detected peaks must stay under
  double lookahead_ms = 1.5;
  double release_ms = 50.0;
};

class TruePeakLimiter {
 public:
  // Throws ValueFailure for settings it cannot work with (no channel, a rate
  // below 8000 Hz, a ceiling that is not finite, times not positive).
  explicit TruePeakLimiter(const LimiterSettings& settings);

  // How many frames output lags input.
  std::size_t latency() const { return latency_; }

  // Hands over the frames that come before the first one when the file is
  // taken as a period (its last frames): at most the detector's reach is
  // used. Call before the first process(), or not at all (silence is
  // assumed then).
  void prime(const float* frames, std::size_t count);

  // Takes `count` interleaved frames and appends to `out` every output frame
  // that is ready (interleaved).
  void process(const float* frames, std::size_t count, std::vector<float>& out);

  // The input has ended: appends the remaining output frames to `out`.
  void finish(std::vector<float>& out);

  // The largest reduction applied so far, in dB (0 when none).
  double largest_reduction_db() const { return largest_reduction_db_; }

 private:
  void take_frame(const float* frame);
  double needed_reduction_db(std::size_t newest) const;
  void emit(double reduction_db, std::vector<float>& out);

  const LimiterSettings settings_;
  const int channels_;
  const std::size_t window_;   // look-ahead in frames
  const std::size_t latency_;  // detector reach + look-ahead
  const double release_factor_;
  const double ceiling_linear_;
  std::vector<std::vector<float>> phases_;  // 3 phases x 64 taps (phase 0 is the sample)

  // Input history for the detector and the delay line, frame by frame.
  std::vector<float> history_;
  std::size_t history_frames_;
  std::size_t taken_ = 0;  // frames taken so far (primed ones excluded)
  std::vector<float> first_frames_;  // kept to close the period at the end
  bool keep_first_ = true;

  // The look-ahead maximum of the needed reduction over the window.
  std::deque<std::pair<std::size_t, double>> window_max_;
  double released_ = 0.0;  // reduction after the release, for the last frame
  // The average over the last `window_` released reductions.
  std::vector<double> average_ring_;
  std::size_t average_at_ = 0;
  double average_sum_ = 0.0;
  std::size_t average_nonzero_ = 0;
  bool average_started_ = false;
  std::size_t emitted_ = 0;
  double largest_reduction_db_ = 0.0;
};

}  // namespace tavrel::render
