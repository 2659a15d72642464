// The true-peak limiter on signals made here, checked with the exact true
// peak of the measurement: peaks kept under the ceiling, everything away from
// them untouched, a gain that never jumps, and a signal already clear of the
// ceiling passed through bit for bit, however it is cut into pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/audio_processor.hpp"
#include "base/failure.hpp"
#include "render/true_peak_limiter.hpp"

namespace tavrel::render {
namespace {

constexpr int RATE = 48000;

// A quiet tone on both channels with loud bursts at the given seconds: 5 ms
// of 3 kHz at `burst_peak` on the left, and the same a little later and
// softer on the right.
std::vector<double> tone_with_bursts(double seconds, const std::vector<double>& bursts, double burst_peak) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  std::vector<double> samples(frames * 2);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / RATE;
    double left = 0.1 * std::sin(2 * std::numbers::pi * 997 * t);
    double right = 0.1 * std::sin(2 * std::numbers::pi * 997 * t + 1.0);
    for (double at : bursts) {
      if (t >= at && t < at + 0.005) left += burst_peak * std::sin(2 * std::numbers::pi * 3000 * (t - at));
      if (t >= at + 0.001 && t < at + 0.006) {
        right += 0.8 * burst_peak * std::sin(2 * std::numbers::pi * 3000 * (t - at));
      }
    }
    samples[2 * n] = left;
    samples[2 * n + 1] = right;
  }
  return samples;
}

// The limiter over the whole signal, fed in pieces of `piece` frames.
std::vector<double> limited(const std::vector<double>& samples, double ceiling_db, std::size_t piece) {
  TruePeakLimiter limiter({.channels = 2, .sample_rate = RATE, .ceiling_db = ceiling_db});
  // The file is one period: its last frames come before its first.
  const std::size_t tail = std::min<std::size_t>(64, samples.size() / 2);
  limiter.prime(samples.data() + samples.size() - 2 * tail, tail);
  std::vector<double> out;
  for (std::size_t at = 0; at < samples.size() / 2; at += piece) {
    const std::size_t count = std::min(piece, samples.size() / 2 - at);
    limiter.process(samples.data() + 2 * at, count, out);
  }
  limiter.finish(out);
  return out;
}

double exact_true_peak(const std::vector<double>& samples) {
  audio::AudioBlock block;
  block.channels = 2;
  block.sample_rate = RATE;
  block.frames = samples.size() / 2;
  block.samples.assign(samples.begin(), samples.end());
  return audio::AudioProcessor().calculate_true_peak(block, RATE).value_or(-1000.0);
}

TEST(TruePeakLimiter, KeepsSparsePeaksUnderTheCeilingAndLeavesTheRestAlone) {
  const std::vector<double> in = tone_with_bursts(4.0, {1.0, 2.0}, 1.6);  // +4 dB over full scale
  ASSERT_GT(exact_true_peak(in), 3.0);
  for (double ceiling : {-1.0, -2.0, -6.0}) {
    SCOPED_TRACE(ceiling);
    const std::vector<double> out = limited(in, ceiling, 4096);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_LE(exact_true_peak(out), ceiling + 0.01);
    // Before the first burst's look-ahead and after the second burst's
    // release, every sample is the input's own.
    for (std::size_t n = 0; n < in.size() / 2; ++n) {
      const double t = static_cast<double>(n) / RATE;
      if (t < 0.99 || t > 2.8) {
        ASSERT_EQ(out[2 * n], in[2 * n]) << "frame " << n;
        ASSERT_EQ(out[2 * n + 1], in[2 * n + 1]) << "frame " << n;
      }
    }
  }
}

TEST(TruePeakLimiter, GainMovesSmoothlyAndIsOneForBothChannels) {
  const std::vector<double> in = tone_with_bursts(3.0, {1.0}, 1.6);
  const std::vector<double> out = limited(in, -1.0, 1000);
  // The gain seen on each channel, where the input is large enough to read it.
  double largest_step = 0.0, largest_reduction = 0.0;
  double previous = 0.0;
  bool have_previous = false;
  for (std::size_t n = 0; n < in.size() / 2; ++n) {
    if (std::abs(in[2 * n]) < 0.02 || std::abs(in[2 * n + 1]) < 0.02) {
      have_previous = false;
      continue;
    }
    const double left = 20 * std::log10(out[2 * n] / in[2 * n]);
    const double right = 20 * std::log10(out[2 * n + 1] / in[2 * n + 1]);
    ASSERT_NEAR(left, right, 1e-4) << "frame " << n << ": one gain for all channels";
    largest_reduction = std::max(largest_reduction, -left);
    if (have_previous) largest_step = std::max(largest_step, std::abs(left - previous));
    previous = left;
    have_previous = true;
  }
  ASSERT_GT(largest_reduction, 4.0);
  // The ramp spreads the largest reduction over the 1.5 ms look-ahead (72
  // frames here): no step comes near a click.
  EXPECT_LE(largest_step, largest_reduction / 72.0 * 1.05 + 1e-6) << largest_step;
}

TEST(TruePeakLimiter, SignalClearOfTheCeilingPassesBitForBitInAnyPieces) {
  const std::vector<double> in = tone_with_bursts(1.3, {0.4}, 0.5);
  ASSERT_LT(exact_true_peak(in), -1.0);
  for (std::size_t piece : {1u, 7u, 4096u, 1000000u}) {
    EXPECT_EQ(limited(in, -1.0, piece), in) << "pieces of " << piece;
  }
  // A loud one comes out the same in any pieces too.
  const std::vector<double> loud = tone_with_bursts(1.3, {0.4}, 1.6);
  EXPECT_EQ(limited(loud, -1.0, 7), limited(loud, -1.0, 100000));
}

TEST(TruePeakLimiter, PeaksAtTheEdgeOfThePeriodAreHeldToo) {
  // The file ends on a plateau at +0.85 and starts on one at -0.85: read as
  // one period, as the exact true peak reads it, the jump between its last
  // frame and its first rings past the ceiling on both sides.
  const std::size_t frames = 48000;
  std::vector<double> in(frames * 2);
  for (std::size_t n = 0; n < frames; ++n) {
    const double level = n < 20 ? -0.85 : n >= frames - 20 ? 0.85 : 0.1 * std::sin(0.05 * n);
    in[2 * n] = in[2 * n + 1] = level;
  }
  const double ceiling = -0.3;
  ASSERT_GT(exact_true_peak(in), ceiling + 0.2);
  for (std::size_t piece : {5u, 65536u}) {
    const std::vector<double> out = limited(in, ceiling, piece);
    ASSERT_EQ(out.size(), in.size());
    // A broadband jump is where the 64-tap detector is least exact (the
    // copies close the last hundredths by measuring exactly); without the
    // frames before the first it misses the ring by half a decibel.
    EXPECT_LE(exact_true_peak(out), ceiling + 0.05) << "pieces of " << piece;
  }
}

TEST(TruePeakLimiter, ShortFilesComeOutWhole) {
  for (std::size_t frames : {1u, 10u, 100u, 200u}) {
    std::vector<double> in(frames * 2, 0.25);
    in[frames / 2 * 2] = 1.5;
    const std::vector<double> out = limited(in, -1.0, 3);
    EXPECT_EQ(out.size(), in.size()) << frames << " frames";
  }
}

TEST(TruePeakLimiter, RefusesSettingsItCannotWorkWith) {
  const LimiterSettings cases[] = {
      {.channels = 0},
      {.sample_rate = 100},
      {.ceiling_db = std::nan("")},
      {.lookahead_ms = 0.0},
      {.release_ms = -1.0},
  };
  for (const LimiterSettings& settings : cases) EXPECT_THROW(TruePeakLimiter{settings}, ValueFailure);
}

}  // namespace
}  // namespace tavrel::render
