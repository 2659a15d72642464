#include "render/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/failure.hpp"

namespace tavrel::render {
namespace {

constexpr int PHASES = 4;
constexpr double KAISER_BETA = 9.0;
constexpr double NO_REDUCTION_DB = 0.001;
constexpr double PI = 3.14159265358979323846;
// Four floats side by side, as one vector register holds them on any
// x86-64 (and as the compiler splits them elsewhere).
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t LANES = 4;

Lanes load(const float* at) {
  Lanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  return lanes;
}

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

void TruePeakLimiter::WindowMax::push(std::size_t index, double value) {
  while (size_ > 0) {
    const std::size_t newest = (head_ + size_ - 1) % ring_.size();
    if (ring_[newest].second > value) break;
    --size_;
  }
  ring_[(head_ + size_) % ring_.size()] = {index, value};
  ++size_;
}

double TruePeakLimiter::WindowMax::max_from(std::size_t first) {
  while (size_ > 0 && ring_[head_].first < first) {
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  return size_ > 0 ? ring_[head_].second : 0.0;
}

TruePeakLimiter::TruePeakLimiter(const LimiterSettings& settings)
    : channels_(settings.channels),
      window_(static_cast<std::size_t>(
          std::max(1.0, std::round(settings.lookahead_ms * 1e-3 * std::max(settings.sample_rate, 1))))),
      latency_(window_ + REACH),
      release_factor_(std::exp(-1.0 / (settings.release_ms * 1e-3 * std::max(settings.sample_rate, 1)))),
      ceiling_linear_(std::pow(10.0, settings.ceiling_db / 20.0)),
      delay_frames_(latency_ + 1),
      magnitude_max_(TAPS),
      need_max_(window_ + 1) {
  if (settings.channels < 1) throw ValueFailure("the limiter needs at least one channel");
  if (settings.sample_rate < 8000) throw ValueFailure("the limiter needs a rate of at least 8000 Hz");
  if (!std::isfinite(settings.ceiling_db)) throw ValueFailure("the limiter's ceiling is not a number");
  if (!(settings.lookahead_ms > 0.0) || !(settings.release_ms > 0.0)) {
    throw ValueFailure("the limiter's look-ahead and release must be positive");
  }
  // Phase p's tap i weighs the frame at offset i - REACH + 1 from the frame
  // under detection: the value at frame + p/4 is the weighted sum.
  for (int phase = 1; phase < PHASES; ++phase) {
    std::array<double, TAPS> taps{};
    double sum = 0.0;
    for (std::size_t i = 0; i < TAPS; ++i) {
      const double offset = static_cast<double>(i) - static_cast<double>(REACH) + 1.0;
      const double u = static_cast<double>(phase) / PHASES - offset;
      const double sinc = u == 0.0 ? 1.0 : std::sin(PI * u) / (PI * u);
      const double edge = u / static_cast<double>(REACH);
      const double inside = 1.0 - edge * edge;
      const double kaiser = inside <= 0.0 ? 0.0 : bessel_i0(KAISER_BETA * std::sqrt(inside));
      const double window = kaiser / bessel_i0(KAISER_BETA);
      taps[i] = sinc * window;
      sum += taps[i];
    }
    double absolute = 0.0;
    for (std::size_t i = 0; i < TAPS; ++i) {
      phases_[phase - 1][i] = static_cast<float>(taps[i] / sum);
      absolute += std::abs(static_cast<double>(phases_[phase - 1][i]));
    }
    largest_tap_sum_ = std::max(largest_tap_sum_, absolute);
  }
  // Float sums may pass the exact bound by a few units of their last place.
  largest_tap_sum_ *= 1.0 + 1e-5;
  detection_.assign(2 * TAPS * static_cast<std::size_t>(channels_), 0.0f);
  delay_.assign(delay_frames_ * static_cast<std::size_t>(channels_), 0.0);
  average_ring_.assign(window_, 0.0);
}

void TruePeakLimiter::prime(const double* frames, std::size_t count) {
  // Frame -j (j = 1 .. REACH) has the detection slot TAPS - j, and the
  // index j frames before the first frame's in the magnitude window.
  const std::size_t used = std::min(count, REACH);
  for (std::size_t i = 0; i < used; ++i) {
    const double* frame = frames + (count - used + i) * static_cast<std::size_t>(channels_);
    const std::size_t slot = TAPS - used + i;
    double magnitude = 0.0;
    for (int c = 0; c < channels_; ++c) {
      float* ring = &detection_[static_cast<std::size_t>(c) * 2 * TAPS];
      ring[slot] = ring[slot + TAPS] = static_cast<float>(frame[c]);
      magnitude = std::max(magnitude, std::abs(frame[c]));
    }
    magnitude_max_.push(REACH - used + i, magnitude);
  }
}

double TruePeakLimiter::needed_reduction_db() {
  // The newest frame is taken_ - 1; the frame under detection is REACH
  // before it, and its interpolated values need the REACH - 1 frames before
  // it and the REACH after it: the last TAPS frames. In the magnitude window
  // frame f has the index f + REACH.
  const std::size_t newest = taken_ - 1;
  const double nearby = magnitude_max_.max_from(newest + REACH + 1 - TAPS);
  if (nearby * largest_tap_sum_ <= ceiling_linear_) return 0.0;

  const std::size_t start = taken_ % TAPS;  // the oldest of the last TAPS frames
  double peak = 0.0;
  for (int c = 0; c < channels_; ++c) {
    const float* window = &detection_[static_cast<std::size_t>(c) * 2 * TAPS + start];
    peak = std::max(peak, static_cast<double>(std::abs(window[REACH - 1])));
    // Two sums a phase, each of four lanes, taken together at the end.
    Lanes sums[3][2] = {};
    for (std::size_t i = 0; i < TAPS; i += 2 * LANES) {
      const Lanes early = load(window + i), late = load(window + i + LANES);
      for (std::size_t phase = 0; phase < 3; ++phase) {
        sums[phase][0] += load(&phases_[phase][i]) * early;
        sums[phase][1] += load(&phases_[phase][i + LANES]) * late;
      }
    }
    for (const auto& pair : sums) {
      const Lanes both = pair[0] + pair[1];
      const float value = (both[0] + both[1]) + (both[2] + both[3]);
      peak = std::max(peak, static_cast<double>(std::abs(value)));
    }
  }
  if (peak <= ceiling_linear_) return 0.0;
  return 20.0 * std::log10(peak / ceiling_linear_);
}

void TruePeakLimiter::emit(double reduction_db, std::vector<double>& out) {
  // The frame that leaves now entered `latency_` frames before the newest.
  const std::size_t frame = (taken_ - 1 - latency_) % delay_frames_;
  const double* samples = &delay_[frame * static_cast<std::size_t>(channels_)];
  if (reduction_db == 0.0) {
    out.insert(out.end(), samples, samples + channels_);
  } else {
    const double gain = std::pow(10.0, -reduction_db / 20.0);
    for (int c = 0; c < channels_; ++c) out.push_back(samples[c] * gain);
  }
}

void TruePeakLimiter::take_frame(const double* frame) {
  const std::size_t slot = taken_ % TAPS;
  double magnitude = 0.0;
  for (int c = 0; c < channels_; ++c) {
    float* ring = &detection_[static_cast<std::size_t>(c) * 2 * TAPS];
    ring[slot] = ring[slot + TAPS] = static_cast<float>(frame[c]);
    magnitude = std::max(magnitude, std::abs(frame[c]));
  }
  magnitude_max_.push(taken_ + REACH, magnitude);
  const std::size_t delay_slot = (taken_ % delay_frames_) * static_cast<std::size_t>(channels_);
  std::copy_n(frame, channels_, delay_.begin() + static_cast<std::ptrdiff_t>(delay_slot));
  ++taken_;
}

void TruePeakLimiter::process(const double* frames, std::size_t count, std::vector<double>& out) {
  const auto channels = static_cast<std::size_t>(channels_);
  for (std::size_t n = 0; n < count; ++n) {
    const double* frame = frames + n * channels;
    if (keep_first_ && first_frames_.size() < latency_ * channels) {
      first_frames_.insert(first_frames_.end(), frame, frame + channels);
    }
    take_frame(frame);
    if (taken_ <= REACH) continue;

    // Detection for the frame REACH before the newest.
    const std::size_t detected = taken_ - 1 - REACH;
    need_max_.push(detected, needed_reduction_db());
    if (detected < window_) continue;

    // The gain of the frame `window_` before the detected one: the largest
    // need over its look-ahead, released, then averaged.
    const std::size_t gained = detected - window_;
    const double held = need_max_.max_from(gained);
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
    const double reduction =
        average_nonzero_ == 0 ? 0.0 : std::max(0.0, average_sum_ / static_cast<double>(window_));
    largest_reduction_db_ = std::max(largest_reduction_db_, reduction);
    emit(reduction, out);
  }
}

void TruePeakLimiter::finish(std::vector<double>& out) {
  // The file goes on with its own first frames (it is one period, and a
  // short one repeats); `latency_` more frames bring every real frame out,
  // and nothing else.
  const std::size_t wanted = latency_ * static_cast<std::size_t>(channels_);
  const std::vector<double> start = std::move(first_frames_);
  first_frames_.clear();
  keep_first_ = false;
  std::vector<double> continuation;
  continuation.reserve(wanted);
  while (continuation.size() < wanted) {
    if (start.empty()) {
      continuation.resize(wanted, 0.0);
    } else {
      const std::size_t room = wanted - continuation.size();
      continuation.insert(continuation.end(), start.begin(),
                          start.begin() + static_cast<std::ptrdiff_t>(std::min(room, start.size())));
    }
  }
  process(continuation.data(), latency_, out);
}

}  // namespace tavrel::render
