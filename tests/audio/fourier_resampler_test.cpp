// The Fourier-method resampler against its definition: a naive DFT of the
// contract in long double, on a table of lengths; the properties both
// callers rely on; the oversampled peak against the full oversampling; the
// fast routes for awkward lengths against FFTW alone; failures and the test
// seam.
#include "audio/fourier_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "audio/fourier_routes.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

using ld = long double;
using cld = std::complex<ld>;
const ld kPi = 3.141592653589793238462643383279502884L;

std::vector<float> random_signal(std::size_t m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(m);
  for (float& v : x) v = dist(rng);
  return x;
}

// exp(sign * 2*pi*i * e / n) for e = 0 .. n-1.
std::vector<cld> roots_of_unity(std::size_t n, int sign) {
  std::vector<cld> roots(n);
  for (std::size_t e = 0; e < n; ++e) {
    ld a = sign * 2 * kPi * static_cast<ld>(e) / static_cast<ld>(n);
    roots[e] = cld(std::cos(a), std::sin(a));
  }
  return roots;
}

// The resampler's definition, term by term: X = DFT of x; Y keeps the bins
// both lengths carry (the Nyquist bin of an even min(M, N) split when
// lengthening, gathered when shortening); y = IDFT(Y) / M.
std::vector<ld> naive_resample(const std::vector<float>& x, std::size_t n) {
  const std::size_t m = x.size();
  const std::vector<cld> forward = roots_of_unity(m, -1);
  std::vector<cld> spectrum(m);
  for (std::size_t k = 0; k < m; ++k) {
    cld sum = 0;
    for (std::size_t j = 0; j < m; ++j) sum += static_cast<ld>(x[j]) * forward[(k * j) % m];
    spectrum[k] = sum;
  }
  const std::size_t l = std::min(m, n);
  std::vector<cld> y_bins(n, cld(0));
  y_bins[0] = spectrum[0];
  for (std::size_t k = 1; 2 * k < l; ++k) {
    y_bins[k] = spectrum[k];
    y_bins[n - k] = spectrum[m - k];
  }
  if (l % 2 == 0) {
    const std::size_t h = l / 2;
    if (n > m) {
      y_bins[h] = spectrum[h] / ld(2);
      y_bins[n - h] = spectrum[h] / ld(2);
    } else if (n < m) {
      y_bins[h] = spectrum[h] + spectrum[m - h];
    } else {
      y_bins[h] = spectrum[h];
    }
  }
  const std::vector<cld> backward = roots_of_unity(n, +1);
  std::vector<ld> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    cld sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += y_bins[k] * backward[(k * t) % n];
    y[t] = sum.real() / static_cast<ld>(m);
  }
  return y;
}

double max_abs(const std::vector<float>& v) {
  double peak = 0;
  for (float x : v) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  return peak;
}

class FourierResampler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  }
  void TearDown() override { set_resampler_mode_for_testing(ResamplerMode::normal); }
};

struct Lengths {
  std::size_t m, n;
};

// Even and odd, both directions, equal, 1 and 2, small primes, and lengths
// whose large prime factors take the fast routes (1019: Bluestein, 1153:
// Rader, 2 x 1019 and 3 x 1153: one Cooley-Tukey step around them).
const Lengths kTable[] = {
    {1, 1},      {1, 4},      {4, 1},      {1, 7},      {2, 1},      {2, 3},      {3, 2},      {2, 4},
    {4, 2},      {3, 12},     {12, 3},     {4, 8},      {8, 4},      {5, 5},      {6, 6},      {6, 9},
    {9, 6},      {10, 15},    {15, 10},    {12, 18},    {18, 12},    {7, 11},     {11, 7},     {13, 26},
    {26, 13},    {97, 101},   {101, 97},   {147, 160},  {160, 147},  {441, 480},  {480, 441},  {1019, 480},
    {480, 1019}, {1153, 1024}, {1024, 1153}, {2038, 1500}, {1500, 2038}, {3459, 2000}, {2000, 3459}, {1019, 1153},
    {1153, 1019}, {2038, 3459}, {202, 404},  {404, 202},
};

TEST_F(FourierResampler, MatchesTheNaiveDefinitionOnEveryLengthPair) {
  unsigned seed = 1;
  for (const Lengths& c : kTable) {
    SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n));
    const std::vector<float> x = random_signal(c.m, seed++);
    const std::vector<float> y = fourier_resample(x, c.n);
    ASSERT_EQ(y.size(), c.n);
    const std::vector<ld> want = naive_resample(x, c.n);
    double worst = 0;
    for (std::size_t i = 0; i < c.n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(y[i] - want[i])));
    EXPECT_LT(worst, 2e-6) << "largest deviation from the definition";
  }
}

TEST_F(FourierResampler, StrongNyquistContentIsSplitOrGathered) {
  // An alternating signal is all Nyquist: lengthening splits it between the
  // two frequencies of the new length, shortening folds the bins in.
  for (const Lengths& c : {Lengths{8, 12}, Lengths{12, 8}, Lengths{16, 6}, Lengths{6, 16}, Lengths{10, 40}}) {
    SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n));
    std::vector<float> x(c.m);
    for (std::size_t i = 0; i < c.m; ++i) x[i] = (i % 2 ? -0.75f : 0.75f) + 0.1f * static_cast<float>(i % 3);
    const std::vector<float> y = fourier_resample(x, c.n);
    const std::vector<ld> want = naive_resample(x, c.n);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(y[i], static_cast<double>(want[i]), 2e-6) << "sample " << i;
  }
}

TEST_F(FourierResampler, KeepsConstantsAndEqualLengthsAndTheInputSamplesOfAFourfoldOversampling) {
  for (std::size_t m : {1u, 2u, 3u, 10u, 263u, 1000u, 1001u}) {
    SCOPED_TRACE("M=" + std::to_string(m));
    const std::vector<float> constant(m, 0.3125f);
    for (std::size_t n : {1u, 2u, 7u, 1088u, 4 * 263u}) {
      for (float v : fourier_resample(constant, n)) ASSERT_NEAR(v, 0.3125f, 1e-6);
    }
    const std::vector<float> x = random_signal(m, 7 + static_cast<unsigned>(m));
    EXPECT_EQ(fourier_resample(x, m), x);
    const std::vector<float> y = fourier_resample(x, 4 * m);
    for (std::size_t i = 0; i < m; ++i) ASSERT_NEAR(y[4 * i], x[i], 2e-6) << "input sample " << i;
  }
}

TEST_F(FourierResampler, InterleavedBlockEqualsChannelByChannel) {
  // Smooth lengths go through FFTW's real transforms, awkward ones pack two
  // channels into one complex transform; odd channel counts leave one alone.
  for (const Lengths& c : {Lengths{441, 480}, Lengths{1000, 1088}, Lengths{2038, 2217}, Lengths{3459, 1153}}) {
    for (int channels : {1, 2, 3, 6}) {
      SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n) + " channels=" + std::to_string(channels));
      std::vector<std::vector<float>> split;
      std::vector<float> block(c.m * channels);
      for (int ch = 0; ch < channels; ++ch) {
        split.push_back(random_signal(c.m, 100 + static_cast<unsigned>(ch)));
        for (std::size_t i = 0; i < c.m; ++i) block[i * channels + ch] = split[ch][i] * static_cast<float>(ch + 1);
        for (float& v : split[ch]) v *= static_cast<float>(ch + 1);
      }
      const std::vector<float> out = fourier_resample_interleaved(block, c.m, channels, c.n);
      ASSERT_EQ(out.size(), c.n * channels);
      for (int ch = 0; ch < channels; ++ch) {
        const std::vector<float> alone = fourier_resample(split[ch], c.n);
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_NEAR(out[i * channels + ch], alone[i], 4e-6 * (ch + 1)) << i;
      }
    }
  }
}

TEST_F(FourierResampler, FastRoutesAgreeWithFftwAlone) {
  // Rader (65537: 65536 is smooth), Bluestein (10007, 71347), one
  // Cooley-Tukey step (2 x 10007, 77 x 2003, 43 x 2003), Bluestein over a
  // length with two large primes (1009 x 1013), smooth lengths opposite.
  const Lengths cases[] = {{10007, 10880}, {10880, 10007}, {65537, 71347}, {71347, 65537}, {20014, 154231},
                           {86129, 93750}, {1022117, 1024000}, {15000, 14271}, {86129, 20014}};
  for (const Lengths& c : cases) {
    SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n));
    const std::vector<float> x = random_signal(c.m, 42);
    const std::vector<float> plain = detail::fourier_resample_by(x, c.n, fft::DftRoute::fftw);
    for (fft::DftRoute route : {fft::DftRoute::automatic, fft::DftRoute::bluestein, fft::DftRoute::rader}) {
      const std::vector<float> fast = detail::fourier_resample_by(x, c.n, route);
      ASSERT_EQ(fast.size(), plain.size());
      double worst = 0;
      for (std::size_t i = 0; i < plain.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(fast[i] - plain[i])));
      EXPECT_LT(worst, 5e-6);
    }
  }
}

TEST_F(FourierResampler, OversampledPeakEqualsThePeakOfTheFullOversampling) {
  // Phase by phase against the whole 4M-sample output, on small and large
  // primes (Bluestein 10007, Rader 65537), a split length, and even lengths
  // with strong Nyquist content (where the split Nyquist bin matters).
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 8, 11, 64, 1019, 1000, 1001, 2038, 10007, 20014, 65537, 48000};
  for (std::size_t m : lengths) {
    for (bool nyquist : {false, true}) {
      SCOPED_TRACE("M=" + std::to_string(m) + (nyquist ? " with Nyquist content" : ""));
      std::vector<float> x = random_signal(m, static_cast<unsigned>(m));
      if (nyquist) {
        for (std::size_t i = 0; i < m; ++i) x[i] = 0.2f * x[i] + (i % 2 ? -0.7f : 0.7f);
      }
      const double direct = max_abs(fourier_resample(x, 4 * m));
      EXPECT_NEAR(oversampled_peak(x, 4), direct, 3e-6 * direct + 1e-7);
      EXPECT_NEAR(detail::oversampled_peak_by(x, 4, fft::DftRoute::fftw), direct, 3e-6 * direct + 1e-7);
      if (m <= 2038) {
        for (int factor : {1, 2, 3, 5}) {
          const double full = max_abs(fourier_resample(x, static_cast<std::size_t>(factor) * m));
          EXPECT_NEAR(oversampled_peak(x, factor), full, 3e-6 * full + 1e-7) << "factor " << factor;
        }
      }
    }
  }
}

TEST_F(FourierResampler, OversampledPeakOfKnownSignals) {
  // A quarter-rate sine at 45 degrees: every sample is +-0.7071, the peaks
  // between them are 1.0.
  std::vector<float> sine(4000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(kPi / 2 * i + kPi / 4));
  EXPECT_NEAR(oversampled_peak(sine, 4), 1.0, 1e-5);
  // One sample is its own peak; the wrap from the last sample to the first
  // is part of the signal.
  EXPECT_DOUBLE_EQ(oversampled_peak(std::vector<float>{-0.5f}, 4), 0.5);
  std::vector<float> step(101, 0.0f);
  step.back() = 1.0f;
  step.front() = 1.0f;
  EXPECT_GT(oversampled_peak(step, 4), 1.0);
}

TEST_F(FourierResampler, ResampledBlockGivesTheSameSamplesAndPeaksAsTheSeparateCalls) {
  // Smooth and awkward lengths both ways, stereo and three channels, and an
  // unchanged length; the peaks from the kept spectra against the peak of
  // the resampled channel's own oversampling.
  const Lengths cases[] = {{441, 480}, {1000, 1088}, {1001, 1089}, {10007, 10891}, {10891, 10007}, {2038, 2038}, {480, 480}, {481, 481}};
  for (const Lengths& c : cases) {
    for (int channels : {2, 3}) {
      SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n) + " channels=" + std::to_string(channels));
      std::vector<float> block = random_signal(c.m * channels, 11 + static_cast<unsigned>(c.m));
      const int strong = static_cast<int>(c.m % channels);  // the loudest channel varies by case
      for (std::size_t i = 0; i < c.m; ++i) block[i * channels + strong] += (i % 2 ? -0.5f : 0.5f);  // Nyquist
      ResampledBlock resampled = fourier_resample_block(block, c.m, channels, c.n);
      ASSERT_EQ(resampled.frames(), c.n);
      ASSERT_EQ(resampled.channels(), channels);
      const std::vector<float> plain = fourier_resample_interleaved(block, c.m, channels, c.n);
      ASSERT_EQ(resampled.samples.size(), plain.size());
      for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(resampled.samples[i], plain[i], 4e-6) << i;
      const std::vector<float> samples = std::move(resampled.samples);  // the peak does not need them
      int loudest = 0;
      std::vector<std::vector<float>> split(channels, std::vector<float>(c.n));
      for (int ch = 0; ch < channels; ++ch) {
        for (std::size_t i = 0; i < c.n; ++i) split[ch][i] = samples[i * channels + ch];
        if (max_abs(split[ch]) > max_abs(split[loudest])) loudest = ch;
      }
      EXPECT_EQ(resampled.loudest_channel(), loudest);
      const double want = oversampled_peak(split[loudest], 4);
      EXPECT_NEAR(resampled.loudest_oversampled_peak(4), want, 3e-6 * want);
      EXPECT_NEAR(resampled.loudest_oversampled_peak(3), oversampled_peak(split[loudest], 3), 3e-6 * want);
    }
  }
}

TEST_F(FourierResampler, NotANumberInOneChannelLeavesTheOthersAlone) {
  // 3057 = 3 x 1019 packs two channels into one complex transform; a NaN
  // channel must not share it.
  std::vector<float> block = random_signal(2 * 300, 12);
  block[2 * 17 + 1] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> left(300);
  for (std::size_t i = 0; i < 300; ++i) left[i] = block[2 * i];
  const std::vector<float> alone = fourier_resample(left, 3057);
  const std::vector<float> both = fourier_resample_interleaved(block, 300, 2, 3057);
  for (std::size_t i = 0; i < 3057; ++i) {
    ASSERT_NEAR(both[2 * i], alone[i], 4e-6);
    ASSERT_TRUE(std::isnan(both[2 * i + 1]));
  }
  ResampledBlock resampled = fourier_resample_block(block, 300, 2, 3057);
  EXPECT_EQ(resampled.loudest_channel(), 1);  // NaN is louder than any number
  EXPECT_TRUE(std::isnan(resampled.loudest_oversampled_peak(4)));
  EXPECT_THROW(resampled.loudest_oversampled_peak(0), ValueFailure);
  set_resampler_mode_for_testing(ResamplerMode::failing);
  EXPECT_THROW(resampled.loudest_oversampled_peak(4), OtherFailure);
  EXPECT_THROW(fourier_resample_block(block, 300, 2, 3057), OtherFailure);
  set_resampler_mode_for_testing(ResamplerMode::normal);
  resampled.release_spectra();
  EXPECT_THROW(resampled.loudest_oversampled_peak(4), OtherFailure);
  // Equal channel peaks: the lower index is the loudest.
  std::vector<float> twins(2 * 64, 0.25f);
  twins[2 * 5] = -0.75f;
  twins[2 * 9 + 1] = 0.75f;
  EXPECT_EQ(fourier_resample_block(twins, 64, 2, 64).loudest_channel(), 0);  // unchanged length: output = input
}

TEST_F(FourierResampler, NotANumberOrInfinityAnywhereGivesNotANumber) {
  for (std::size_t m : {1u, 2u, 1000u, 10007u}) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
      std::vector<float> x = random_signal(m, 3);
      x[m / 2] = bad;
      EXPECT_TRUE(std::isnan(oversampled_peak(x, 4))) << "M=" << m << " value " << bad;
    }
  }
}

TEST_F(FourierResampler, RefusesEmptyLengthsAndImpossibleSizes) {
  const std::vector<float> x = random_signal(10, 1);
  EXPECT_THROW(fourier_resample({}, 10), ValueFailure);
  EXPECT_THROW(fourier_resample(x, 0), ValueFailure);
  EXPECT_THROW(oversampled_peak({}, 4), ValueFailure);
  EXPECT_THROW(oversampled_peak(x, 0), ValueFailure);
  EXPECT_THROW(fourier_resample_interleaved(x, 10, 2, 5), ValueFailure);  // 10 samples are not 10 stereo frames
  // A target no memory can hold is exhaustion, reported before anything is touched.
  EXPECT_THROW(fourier_resample(x, std::size_t{1} << 61), std::bad_alloc);
}

TEST_F(FourierResampler, TestSeamModes) {
  const std::vector<float> x = random_signal(100, 1);
  EXPECT_TRUE(resampler_available());

  set_resampler_mode_for_testing(ResamplerMode::missing);
  EXPECT_FALSE(resampler_available());
  EXPECT_THROW(fourier_resample(x, 200), OtherFailure);

  set_resampler_mode_for_testing(ResamplerMode::failing);
  EXPECT_TRUE(resampler_available());
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 0) fourier_resample(x, 200);
      if (i == 1) fourier_resample_interleaved(x, 50, 2, 60);
      if (i == 2) oversampled_peak(x, 4);
      ADD_FAILURE() << "call " << i << " did not fail";
    } catch (const OtherFailure& failure) {
      EXPECT_STREQ(failure.what(), "resampler failed for testing");
    }
  }

  set_resampler_mode_for_testing(ResamplerMode::out_of_memory);
  EXPECT_THROW(fourier_resample(x, 200), std::bad_alloc);
  EXPECT_THROW(fourier_resample_interleaved(x, 50, 2, 60), std::bad_alloc);
  EXPECT_THROW(oversampled_peak(x, 4), std::bad_alloc);

  set_resampler_mode_for_testing(ResamplerMode::normal);
  EXPECT_EQ(fourier_resample(x, 200).size(), 200u);
}

TEST_F(FourierResampler, ConcurrentCallsGiveTheSameValuesAsOneAtATime) {
  // Planning is serialised inside; transforms run side by side.
  const std::vector<float> a = random_signal(10007, 5), b = random_signal(9600, 6);
  const std::vector<float> want_a = fourier_resample(a, 10890);
  const double want_b = oversampled_peak(b, 4);
  std::vector<std::vector<float>> got_a(4);
  std::vector<double> got_b(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      got_a[t] = fourier_resample(a, 10890);
      got_b[t] = oversampled_peak(b, 4);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(got_a[t], want_a);
    EXPECT_EQ(got_b[t], want_b);
  }
}

}  // namespace
}  // namespace tavrel::audio
