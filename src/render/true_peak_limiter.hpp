// A look-ahead true-peak limiter for normalised copies: it keeps the signal's
// peaks between samples under a ceiling with one gain for all channels, and
// leaves every sample alone where the signal stays under it.
//
// Detection: each channel oversampled fourfold by a polyphase
// Kaiser-windowed sinc (64 taps a phase, beta 9; the first phase is the
// sample itself), the largest magnitude of any channel at any phase between
// a sample and the next giving the reduction that interval needs. Where no
// sum of the taps could reach the ceiling from the samples around a frame
// (their largest magnitude times the taps' largest absolute sum), the frame
// needs nothing and the sums are not formed.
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
// Samples go in and out in double precision and are carried through the
// delay line unchanged; detection works in single precision.
//
// Streaming: output lags input by latency() frames. Memory: a few small
// rings per channel, whatever the file's length. Not shared between threads.
#pragma once

#include <array>
#include <cstddef>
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
  // Frames of a side the detector reaches: prime() uses at most this many.
  static constexpr std::size_t REACH = 32;

  // Throws ValueFailure for settings it cannot work with (no channel, a rate
  // below 8000 Hz, a ceiling that is not finite, times not positive).
  explicit TruePeakLimiter(const LimiterSettings& settings);

  // How many frames output lags input.
  std::size_t latency() const { return latency_; }

  // Hands over the frames that come before the first one when the file is
  // taken as a period (its last frames): at most the last REACH are used.
  // Call before the first process(), or not at all (silence is assumed
  // then).
  void prime(const double* frames, std::size_t count);

  // Takes `count` interleaved frames and appends to `out` every output frame
  // that is ready (interleaved).
  void process(const double* frames, std::size_t count, std::vector<double>& out);

  // The input has ended: appends the remaining output frames to `out`.
  void finish(std::vector<double>& out);

  // The largest reduction applied so far, in dB (0 when none).
  double largest_reduction_db() const { return largest_reduction_db_; }

 private:
  static constexpr std::size_t TAPS = 2 * REACH;

  // The largest value of a sliding window, from a ring of candidates that
  // never holds more than the window's length.
  class WindowMax {
   public:
    explicit WindowMax(std::size_t length) : ring_(length + 1) {}
    void push(std::size_t index, double value);
    // The largest value pushed with an index of at least `first`.
    double max_from(std::size_t first);

   private:
    std::vector<std::pair<std::size_t, double>> ring_;
    std::size_t head_ = 0;  // oldest candidate
    std::size_t size_ = 0;
  };

  void take_frame(const double* frame);
  double needed_reduction_db();
  void emit(double reduction_db, std::vector<double>& out);

  const int channels_;
  const std::size_t window_;   // look-ahead in frames
  const std::size_t latency_;  // detector reach + look-ahead
  const double release_factor_;
  const double ceiling_linear_;
  // Phases 1..3 (phase 0 is the sample itself).
  std::array<std::array<float, TAPS>, 3> phases_{};
  double largest_tap_sum_ = 0.0;  // the largest sum of absolute taps of a phase

  // The last TAPS frames for detection, one ring per channel, each written
  // twice (at i and i + TAPS) so that the last TAPS frames always lie side
  // by side.
  std::vector<float> detection_;
  // The delay line: the last latency_ + 1 frames as they came in.
  std::vector<double> delay_;
  std::size_t delay_frames_;
  std::size_t taken_ = 0;  // frames taken so far (primed ones excluded)
  std::vector<double> first_frames_;  // kept to close the period at the end
  bool keep_first_ = true;

  // The largest sample magnitude over the detector's reach.
  WindowMax magnitude_max_;
  // The largest needed reduction over the look-ahead.
  WindowMax need_max_;
  double released_ = 0.0;  // reduction after the release, for the last frame
  // The average over the last `window_` released reductions.
  std::vector<double> average_ring_;
  std::size_t average_at_ = 0;
  double average_sum_ = 0.0;
  std::size_t average_nonzero_ = 0;
  bool average_started_ = false;
  double largest_reduction_db_ = 0.0;
};

}  // namespace tavrel::render
