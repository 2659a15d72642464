#include "render/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>

#include "base/failure.hpp"

namespace tavrel::render {
namespace {

constexpr int TAPS = 64;      // taps of each detector phase
constexpr int REACH = TAPS / 2;  // frames of input after a frame its detection needs
constexpr int PHASES = 4;
constexpr double KAISER_BETA = 9.0;
constexpr double NO_REDUCTION_DB = 0.001;
constexpr double PI = 3.14159265358979323846;

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// The taps of phase p (1..3) at offsets d = -REACH+1 .. REACH from the
// frame: the value at frame + p/4 is the sum of tap[d] * x[frame + d].
std::vector<float> phase_taps(int phase) {
  std::vector<double> taps(TAPS);
  double sum = 0.0;
  for (int i = 0; i < TAPS; ++i) {
    const int offset = i - REACH + 1;
    const double u = static_cast<double>(phase) / PHASES - offset;
    const double sinc = u == 0.0 ? 1.0 : std::sin(PI * u) / (PI * u);
    const double edge = u / REACH;
    const double window = std::abs(edge) >= 1.0 ? 0.0 : bessel_i0(KAISER_BETA * std::sqrt(1.0 - edge * edge)) /
                                                            bessel_i0(KAISER_BETA);
    taps[i] = sinc * window;
    sum += taps[i];
  }
  std::vector<float> normalised(TAPS);
  for (int i = 0; i < TAPS; ++i) normalised[i] = static_cast<float>(taps[i] / sum);
  return normalised;
}

}  // namespace

TruePeakLimiter::TruePeakLimiter(const LimiterSettings& settings)
    : settings_(settings),
      channels_(settings.channels),
      window_(static_cast<std::size_t>(
          std::max(1.0, std::round(settings.lookahead_ms * 1e-3 * std::max(settings.sample_rate, 1))))),
      latency_(window_ + REACH),
      release_factor_(std::exp(-1.0 / (settings.release_ms * 1e-3 * std::max(settings.sample_rate, 1)))),
      ceiling_linear_(std::pow(10.0, settings.ceiling_db / 20.0)),
      history_frames_(latency_ + TAPS + 1) {
  if (settings.channels < 1) throw ValueFailure("the limiter needs at least one channel");
  if (settings.sample_rate < 8000) throw ValueFailure("the limiter needs a rate of at least 8000 Hz");
  if (!std::isfinite(settings.ceiling_db)) throw ValueFailure("the limiter's ceiling is not a number");
  if (!(settings.lookahead_ms > 0.0) || !(settings.release_ms > 0.0)) {
    throw ValueFailure("the limiter's look-ahead and release must be positive");
  }
  for (int phase = 1; phase < PHASES; ++phase) phases_.push_back(phase_taps(phase));
  history_.assign(history_frames_ * static_cast<std::size_t>(channels_), 0.0f);
  average_ring_.assign(window_, 0.0);
}

void TruePeakLimiter::prime(const float* frames, std::size_t count) {
  // Only the detector's reach before the first frame matters; the history
  // ring is indexed so that the frame before the first is at -1.
  const std::size_t used = std::min<std::size_t>(count, REACH);
  for (std::size_t i = 0; i < used; ++i) {
    const std::size_t source = count - used + i;
    const std::size_t slot = (history_frames_ - used + i) % history_frames_;
    std::copy_n(frames + source * channels_, channels_, history_.begin() + slot * channels_);
  }
}

double TruePeakLimiter::needed_reduction_db(std::size_t newest) const {
  // The frame under detection is `REACH` frames before the newest; its
  // interpolated values need the REACH - 1 frames before it and the REACH
  // after it.
  const std::size_t frame = newest + history_frames_ - REACH;
  double peak = 0.0;
  for (int c = 0; c < channels_; ++c) {
    const float sample = history_[(frame % history_frames_) * channels_ + c];
    peak = std::max(peak, static_cast<double>(std::abs(sample)));
    for (const std::vector<float>& taps : phases_) {
      float value = 0.0f;
      for (int i = 0; i < TAPS; ++i) {
        const std::size_t at = (frame + static_cast<std::size_t>(i) + 1 - REACH + history_frames_) % history_frames_;
        value += taps[i] * history_[at * channels_ + c];
      }
      peak = std::max(peak, static_cast<double>(std::abs(value)));
    }
  }
  if (peak <= ceiling_linear_) return 0.0;
  return 20.0 * std::log10(peak / ceiling_linear_);
}

void TruePeakLimiter::emit(double reduction_db, std::vector<float>& out) {
  // The frame that leaves now entered `latency_` frames before the newest.
  const std::size_t frame = (taken_ + history_frames_ - 1 - latency_) % history_frames_;
  const float* samples = &history_[frame * channels_];
  if (reduction_db == 0.0) {
    out.insert(out.end(), samples, samples + channels_);
  } else {
    const double gain = std::pow(10.0, -reduction_db / 20.0);
    for (int c = 0; c < channels_; ++c) out.push_back(static_cast<float>(samples[c] * gain));
  }
  ++emitted_;
}

void TruePeakLimiter::take_frame(const float* frame) {
  const std::size_t slot = taken_ % history_frames_;
  std::copy_n(frame, channels_, history_.begin() + slot * channels_);
  ++taken_;
}

void TruePeakLimiter::process(const float* frames, std::size_t count, std::vector<float>& out) {
  for (std::size_t n = 0; n < count; ++n) {
    const float* frame = frames + n * channels_;
    if (keep_first_ && first_frames_.size() < latency_ * static_cast<std::size_t>(channels_)) {
      first_frames_.insert(first_frames_.end(), frame, frame + channels_);
    }
    take_frame(frame);
    if (taken_ <= static_cast<std::size_t>(REACH)) continue;

    // Detection for the frame REACH before the newest.
    const std::size_t detected = taken_ - 1 - REACH;
    const double needed = needed_reduction_db(taken_ - 1);
    while (!window_max_.empty() && window_max_.back().second <= needed) window_max_.pop_back();
    window_max_.emplace_back(detected, needed);
    if (detected < window_) continue;

    // The gain of the frame `window_` before the detected one: the largest
    // need over its look-ahead, released, then averaged.
    const std::size_t gained = detected - window_;
    while (window_max_.front().first < gained) window_max_.pop_front();
    const double held = window_max_.front().second;
    released_ = std::max(held, released_ * release_factor_);
    if (released_ < NO_REDUCTION_DB) released_ = 0.0;
    if (!average_started_) {
      // Before the first frame there is no look-ahead: the average starts
      // full of the first frame's value.
      std::fill(average_ring_.begin(), average_ring_.end(), released_);
      average_sum_ = released_ * static_cast<double>(window_);
      average_nonzero_ = released_ > 0.0 ? window_ : 0;
      average_started_ = true;
    } else {
      double& oldest = average_ring_[average_at_];
      average_sum_ -= oldest;
      average_nonzero_ -= oldest > 0.0 ? 1 : 0;
      oldest = released_;
      average_sum_ += released_;
      average_nonzero_ += released_ > 0.0 ? 1 : 0;
      average_at_ = (average_at_ + 1) % window_;
    }
    const double reduction = average_nonzero_ == 0 ? 0.0 : std::max(0.0, average_sum_ / static_cast<double>(window_));
    largest_reduction_db_ = std::max(largest_reduction_db_, reduction);
    emit(reduction, out);
  }
}

void TruePeakLimiter::finish(std::vector<float>& out) {
  // The file goes on with its own first frames (it is one period, and a
  // short one repeats); `latency_` more frames bring every real frame out,
  // and nothing else.
  const std::vector<float> start = std::move(first_frames_);
  first_frames_.clear();
  keep_first_ = false;
  std::vector<float> continuation;
  continuation.reserve(latency_ * static_cast<std::size_t>(channels_));
  while (continuation.size() < latency_ * static_cast<std::size_t>(channels_)) {
    if (start.empty()) {
      continuation.resize(latency_ * static_cast<std::size_t>(channels_), 0.0f);
    } else {
      const std::size_t room = latency_ * static_cast<std::size_t>(channels_) - continuation.size();
      continuation.insert(continuation.end(), start.begin(),
                          start.begin() + static_cast<std::ptrdiff_t>(std::min(room, start.size())));
    }
  }
  process(continuation.data(), latency_, out);
}

}  // namespace tavrel::render
