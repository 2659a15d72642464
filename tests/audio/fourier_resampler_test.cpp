// The Fourier-method resampler against its definition: a naive DFT of the
// contract in long double on a table of small lengths, exact-length FFTW in
// double precision on large awkward ones; the properties both callers rely
// on; the oversampled peak against the full oversampling; every version of
// the inner loops the processor runs; the block resampling that measures
// stream from; failures and the test seam.
#include "audio/grids/fourier_resampler.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "audio/grids/grid_kernel.hpp"
#include "audio/grids/grid_loops.hpp"
#include "audio/grids/smooth_grid.hpp"
#include "audio/test_seams.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

using ld = long double;
using cld = std::complex<ld>;
const ld kPi = 3.141592653589793238462643383279502884L;
// The contract holds to this much of the signal's full scale (1.0 here).
constexpr double kTolerance = 1e-6;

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

// The output spectrum of the definition from the input spectrum X (M bins):
// the bins both lengths carry, the Nyquist bin of an even min(M, N) split
// when lengthening and gathered when shortening.
template <class C>
std::vector<C> reshape(const std::vector<C>& spectrum, std::size_t n) {
  const std::size_t m = spectrum.size();
  const std::size_t l = std::min(m, n);
  std::vector<C> y_bins(n, C(0));
  y_bins[0] = spectrum[0];
  for (std::size_t k = 1; 2 * k < l; ++k) {
    y_bins[k] = spectrum[k];
    y_bins[n - k] = spectrum[m - k];
  }
  if (l % 2 == 0) {
    const std::size_t h = l / 2;
    if (n > m) {
      y_bins[h] = spectrum[h] / typename C::value_type(2);
      y_bins[n - h] = spectrum[h] / typename C::value_type(2);
    } else if (n < m) {
      y_bins[h] = spectrum[h] + spectrum[m - h];
    } else {
      y_bins[h] = spectrum[h];
    }
  }
  return y_bins;
}

// The definition term by term: X = DFT of x; Y = reshape(X); y = IDFT(Y) / M.
std::vector<ld> naive_resample(const std::vector<float>& x, std::size_t n) {
  const std::size_t m = x.size();
  const std::vector<cld> forward = roots_of_unity(m, -1);
  std::vector<cld> spectrum(m);
  for (std::size_t k = 0; k < m; ++k) {
    cld sum = 0;
    for (std::size_t j = 0; j < m; ++j) sum += static_cast<ld>(x[j]) * forward[(k * j) % m];
    spectrum[k] = sum;
  }
  const std::vector<cld> y_bins = reshape(spectrum, n);
  const std::vector<cld> backward = roots_of_unity(n, +1);
  std::vector<ld> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    cld sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += y_bins[k] * backward[(k * t) % n];
    y[t] = sum.real() / static_cast<ld>(m);
  }
  return y;
}

// The definition through exact-length complex transforms in double
// precision, for lengths too long for the naive sums.
std::vector<double> reference_resample(const std::vector<float>& x, std::size_t n) {
  using cd = std::complex<double>;
  const std::size_t m = x.size();
  std::vector<cd> spectrum(x.begin(), x.end());
  fftw_plan forward = fftw_plan_dft_1d(static_cast<int>(m), reinterpret_cast<fftw_complex*>(spectrum.data()),
                                       reinterpret_cast<fftw_complex*>(spectrum.data()), FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_execute(forward);
  fftw_destroy_plan(forward);
  std::vector<cd> y = reshape(spectrum, n);
  fftw_plan backward = fftw_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(y.data()),
                                        reinterpret_cast<fftw_complex*>(y.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_execute(backward);
  fftw_destroy_plan(backward);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[i].real() / static_cast<double>(m);
  return out;
}

template <class T>
double largest_difference(const std::vector<float>& got, const std::vector<T>& want) {
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i])));
  }
  return worst;
}

double max_abs(const std::vector<float>& v) {
  double peak = 0;
  for (float x : v) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  return peak;
}

// Every channel of `block` (frames x channels) resampled to n through a
// GridResampling.
std::vector<float> resample_block(const std::vector<float>& block, std::size_t frames, int channels, std::size_t n) {
  std::vector<int> all(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) all[static_cast<std::size_t>(c)] = c;
  GridResampling resampling(block, frames, channels, all, n);
  resampling.spread_and_filter(false);
  std::vector<float> out(n * static_cast<std::size_t>(channels));
  resampling.output(0, n, out.data());
  return out;
}

class FourierResampler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  }
  void TearDown() override {
    set_resampler_mode_for_testing(ResamplerMode::normal);
    grid::set_level_for_testing(grid::best_level());
  }
};

struct Lengths {
  std::size_t m, n;
};

// Even and odd, both directions, equal, 1 to 3, small primes, and lengths
// of the 44.1 and 48 kHz ratio.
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
    EXPECT_LT(largest_difference(y, naive_resample(x, c.n)), kTolerance) << "largest deviation from the definition";
  }
}

TEST_F(FourierResampler, BandEdgeTonesAndNyquistContentFollowTheDefinition) {
  // A tone one bin below the band's edge, and an alternating signal, which is
  // all Nyquist: lengthening splits it between the two frequencies of the new
  // length, shortening folds the bins in.
  for (const Lengths& c : {Lengths{8, 12}, Lengths{12, 8}, Lengths{16, 6}, Lengths{6, 16}, Lengths{10, 40},
                           Lengths{1000, 1088}, Lengths{1000, 920}, Lengths{1001, 1088}, Lengths{1001, 920},
                           Lengths{1002, 1001}}) {
    SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n));
    const std::size_t edge = std::min(c.m, c.n) / 2 - (std::min(c.m, c.n) > 2 ? 1 : 0);
    std::vector<float> x(c.m), tone(c.m);
    for (std::size_t i = 0; i < c.m; ++i) {
      x[i] = (i % 2 ? -0.75f : 0.75f) + 0.1f * static_cast<float>(i % 3);
      tone[i] = static_cast<float>(0.9 * std::cos(2 * kPi * static_cast<ld>(edge * i) / c.m + 0.3));
    }
    EXPECT_LT(largest_difference(fourier_resample(x, c.n), naive_resample(x, c.n)), kTolerance);
    EXPECT_LT(largest_difference(fourier_resample(tone, c.n), naive_resample(tone, c.n)), kTolerance);
  }
}

TEST_F(FourierResampler, LongAwkwardLengthsMatchExactLengthTransformsInDoublePrecision) {
  // Primes, a prime whose p - 1 is not smooth, smooth lengths opposite, and
  // the 44.1 to 48 kHz ratio on a song-like length.
  const Lengths cases[] = {{100003, 108847}, {108847, 100003}, {200087, 192000}, {192000, 200087},
                           {441001, 480001}, {131072, 131073}};
  for (const Lengths& c : cases) {
    SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n));
    const std::vector<float> x = random_signal(c.m, 42);
    EXPECT_LT(largest_difference(fourier_resample(x, c.n), reference_resample(x, c.n)), kTolerance);
  }
}

TEST_F(FourierResampler, EveryVersionOfTheInnerLoopsGivesTheSameValues) {
  const std::vector<float> x = random_signal(30011, 9);
  const std::vector<double> want = reference_resample(x, 32671);
  for (grid::Level level : {grid::Level::portable, grid::Level::avx2, grid::Level::avx512}) {
    try {
      grid::set_level_for_testing(level);
    } catch (const ValueFailure&) {
      std::printf("[ NOTE     ] this processor does not run the %s loops\n", grid::level_name(level));
      continue;
    }
    SCOPED_TRACE(grid::level_name(level));
    EXPECT_LT(largest_difference(fourier_resample(x, 32671), want), kTolerance);
    const double direct = max_abs(fourier_resample(x, 4 * x.size()));
    EXPECT_NEAR(oversampled_peak(x, 4), direct, kTolerance);
  }
}

TEST_F(FourierResampler, PeaksBetweenSamplesLeaveOutOnlyWhatCannotReachThem) {
  // Grids mostly quiet, loud in one stretch per part, so that most chunks
  // of points are left out: the output samples stay those of the plain
  // interpolation, bit for bit, and so does every peak that reaches what it
  // is asked to beat; one that does not stays below the exact one. NaN in a
  // quiet stretch still comes out. Complex and real grids, every level of
  // the loops, whole and partial ranges, factors 3 and 4.
  struct Case {
    std::uint64_t cells, outputs;
    int factor;
    std::uint64_t begin, end;
  };
  const Case cases[] = {{20011, 9001, 4, 0, 9001}, {20011, 9001, 4, 123, 7777}, {16384, 8191, 3, 5, 8000},
                        {4099, 4099, 4, 0, 4099}};
  for (grid::Level level : {grid::Level::portable, grid::Level::avx2, grid::Level::avx512}) {
    try {
      grid::set_level_for_testing(level);
    } catch (const ValueFailure&) {
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(grid::level_name(level)) + " cells=" + std::to_string(c.cells) +
                   " outputs=" + std::to_string(c.outputs) + " factor=" + std::to_string(c.factor) + " from " +
                   std::to_string(c.begin));
      std::vector<float> noise = random_signal(2 * c.cells, static_cast<unsigned>(c.cells));
      std::vector<grid::cfloat> cells(c.cells);
      std::vector<float> real(c.cells);
      for (std::uint64_t j = 0; j < c.cells; ++j) {
        const bool loud_re = j > c.cells * 3 / 10 && j < c.cells * 7 / 20;
        const bool loud_im = j > c.cells * 6 / 10 && j < c.cells * 13 / 20;
        cells[j] = {noise[2 * j] * (loud_re ? 1.0f : 1e-3f), noise[2 * j + 1] * (loud_im ? 1.0f : 1e-3f)};
        real[j] = cells[j].real();
      }
      const auto f = static_cast<std::uint64_t>(c.factor);
      const grid::PointPositions at{0, 1, c.cells, f * c.outputs};
      const std::size_t points = f * (c.end - c.begin);
      // Every point, on and between the output samples.
      std::vector<float> re(points), im(points), alone(points);
      grid::interpolate(cells.data(), at, f * c.begin, f * c.end, re.data(), im.data(), 1);
      grid::interpolate_real(real.data(), at, f * c.begin, f * c.end, alone.data(), 1);
      const auto between_peak = [&](const std::vector<float>& v) {
        float peak = 0.0f;
        for (std::size_t i = 0; i < v.size(); ++i) {
          if ((f * c.begin + i) % f != 0) peak = std::max(peak, std::fabs(v[i]));
        }
        return peak;
      };
      const float exact[2] = {between_peak(re), between_peak(im)};
      const float exact_real = between_peak(alone);
      ASSERT_GT(exact[0], 0.1f);
      ASSERT_GT(exact[1], 0.1f);
      const float none[2] = {0.0f, 0.0f};
      const float reached[2] = {exact[0], exact[1]};
      const float above[2] = {2 * exact[0], 2 * exact[1]};
      for (const float* below : {static_cast<const float*>(nullptr), none, reached, above}) {
        std::vector<float> a(c.end - c.begin), b(c.end - c.begin), one(c.end - c.begin);
        float peaks[2] = {0.0f, 0.0f}, peak = 0.0f;
        grid::interpolate_oversampled(cells.data(), c.cells, c.outputs, c.factor, c.begin, c.end, a.data(),
                                      b.data(), 1, peaks, below);
        grid::interpolate_oversampled_real(real.data(), c.cells, c.outputs, c.factor, c.begin, c.end, one.data(), 1,
                                           &peak, below ? below[0] : 0.0f);
        for (std::size_t i = 0; i < a.size(); ++i) {
          const std::size_t on = (i * f + (f - (f * c.begin) % f) % f);  // point of output sample i
          ASSERT_EQ(a[i], re[on]) << i;
          ASSERT_EQ(b[i], im[on]) << i;
          ASSERT_EQ(one[i], alone[on]) << i;
        }
        if (below == above) {
          EXPECT_LE(peaks[0], exact[0]);
          EXPECT_LE(peaks[1], exact[1]);
          EXPECT_LE(peak, exact_real);
        } else {
          EXPECT_EQ(peaks[0], exact[0]);
          EXPECT_EQ(peaks[1], exact[1]);
          EXPECT_EQ(peak, exact_real);
        }
      }
      // NaN in a quiet stretch, in the imaginary part only.
      cells[c.cells / 10] = {cells[c.cells / 10].real(), std::numeric_limits<float>::quiet_NaN()};
      real[c.cells / 10] = std::numeric_limits<float>::quiet_NaN();
      float peaks[2] = {0.0f, 0.0f}, peak = 0.0f;
      grid::interpolate_oversampled(cells.data(), c.cells, c.outputs, c.factor, 0, c.outputs, nullptr, nullptr, 1,
                                    peaks, above);
      grid::interpolate_oversampled_real(real.data(), c.cells, c.outputs, c.factor, 0, c.outputs, nullptr, 1, &peak,
                                         above[0]);
      EXPECT_FALSE(std::isnan(peaks[0]));
      EXPECT_TRUE(std::isnan(peaks[1]));
      EXPECT_TRUE(std::isnan(peak));
    }
  }
}

TEST_F(FourierResampler, KeepsConstantsAndEqualLengthsAndTheInputSamplesOfAFourfoldOversampling) {
  for (std::size_t m : {1u, 2u, 3u, 10u, 263u, 1000u, 1001u}) {
    SCOPED_TRACE("M=" + std::to_string(m));
    const std::vector<float> constant(m, 0.3125f);
    for (std::size_t n : {1u, 2u, 7u, 1088u, 4 * 263u}) {
      for (float v : fourier_resample(constant, n)) ASSERT_NEAR(v, 0.3125f, kTolerance);
    }
    const std::vector<float> x = random_signal(m, 7 + static_cast<unsigned>(m));
    EXPECT_EQ(fourier_resample(x, m), x);
    const std::vector<float> y = fourier_resample(x, 4 * m);
    for (std::size_t i = 0; i < m; ++i) ASSERT_NEAR(y[4 * i], x[i], kTolerance) << "input sample " << i;
  }
}

TEST_F(FourierResampler, BlockChannelsEqualTheirOwnResampling) {
  // Channels travel in pairs on one grid; odd counts leave one alone.
  for (const Lengths& c : {Lengths{441, 480}, Lengths{1000, 1088}, Lengths{2038, 2217}, Lengths{3459, 1153}}) {
    for (int channels : {1, 2, 3, 6}) {
      SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n) + " channels=" + std::to_string(channels));
      std::vector<std::vector<float>> split;
      std::vector<float> block(c.m * channels);
      for (int ch = 0; ch < channels; ++ch) {
        split.push_back(random_signal(c.m, 100 + static_cast<unsigned>(ch)));
        for (std::size_t i = 0; i < c.m; ++i) block[i * channels + ch] = split[ch][i];
      }
      const std::vector<float> out = resample_block(block, c.m, channels, c.n);
      for (int ch = 0; ch < channels; ++ch) {
        const std::vector<float> alone = fourier_resample(split[ch], c.n);
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_NEAR(out[i * channels + ch], alone[i], kTolerance) << i;
      }
    }
  }
}

TEST_F(FourierResampler, StreamedOutputAndPeaksMatchTheWholeOutput) {
  // Pieces in order, covering every frame once, with each piece's channel
  // peaks; the peak between the samples against the channel's own
  // oversampling. A chosen subset of channels comes out in the order given.
  const Lengths cases[] = {{441, 480}, {10007, 10891}, {10891, 10007}, {2038, 2038}, {481, 481}};
  for (const Lengths& c : cases) {
    SCOPED_TRACE("M=" + std::to_string(c.m) + " N=" + std::to_string(c.n));
    const int channels = 3;
    std::vector<float> block = random_signal(c.m * channels, 11 + static_cast<unsigned>(c.m));
    for (std::size_t i = 0; i < c.m; ++i) block[i * channels + 1] += (i % 2 ? -0.5f : 0.5f);  // Nyquist
    GridResampling resampling(block, c.m, channels, {2, 1}, c.n);
    ASSERT_EQ(resampling.channels(), 2);
    resampling.spread_and_filter(false);
    std::vector<float> whole(c.n * 2);
    resampling.output(0, c.n, whole.data());
    std::vector<float> streamed;
    std::vector<float> peaks(2, 0.0f);
    // The fourfold peaks between the samples come from the same pass.
    resampling.stream_output(
        1000,
        [&](const float* samples, std::size_t frames, const float* piece_peaks) {
          EXPECT_LE(frames, 1000u);
          streamed.insert(streamed.end(), samples, samples + 2 * frames);
          for (int ch = 0; ch < 2; ++ch) peaks[ch] = std::max(peaks[ch], piece_peaks[ch]);
        },
        4);
    ASSERT_EQ(streamed, whole);
    for (int index = 0; index < 2; ++index) {
      std::vector<float> channel(c.n);
      for (std::size_t i = 0; i < c.n; ++i) channel[i] = whole[2 * i + index];
      EXPECT_EQ(peaks[index], max_abs(channel));
      const double full = max_abs(fourier_resample(channel, 4 * c.n));
      EXPECT_NEAR(std::max<double>(peaks[index], resampling.peak_between_samples(index, 4)), full, kTolerance * full);
      EXPECT_EQ(resampling.peak_between_samples(index, 1), 0.0);
      const double threefold = max_abs(fourier_resample(channel, 3 * c.n));
      EXPECT_NEAR(std::max<double>(peaks[index], resampling.peak_between_samples(index, 3)), threefold,
                  kTolerance * threefold);
    }
  }
}

TEST_F(FourierResampler, AStreamStopsWhenItsConsumerFails) {
  const std::vector<float> x = random_signal(50000, 3);
  GridResampling resampling(x, x.size(), 1, {0}, 54422);
  resampling.spread_and_filter(false);
  int pieces = 0;
  EXPECT_THROW(resampling.stream_output(1000,
                                        [&](const float*, std::size_t, const float*) {
                                          if (++pieces == 3) throw ValueFailure("meter refused");
                                        }),
               ValueFailure);
  EXPECT_EQ(pieces, 3);
}

TEST_F(FourierResampler, OversampledPeakEqualsThePeakOfTheFullOversampling) {
  // Against the whole factor x M output, on odd, even and prime lengths, with
  // and without strong Nyquist content (where the split Nyquist bin matters).
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 8, 11, 64, 1019, 1000, 1001, 2038, 10007, 48000};
  for (std::size_t m : lengths) {
    for (bool nyquist : {false, true}) {
      SCOPED_TRACE("M=" + std::to_string(m) + (nyquist ? " with Nyquist content" : ""));
      std::vector<float> x = random_signal(m, static_cast<unsigned>(m));
      if (nyquist) {
        for (std::size_t i = 0; i < m; ++i) x[i] = 0.2f * x[i] + (i % 2 ? -0.7f : 0.7f);
      }
      const double direct = max_abs(fourier_resample(x, 4 * m));
      EXPECT_NEAR(oversampled_peak(x, 4), direct, kTolerance);
      if (m <= 2038) {
        for (int factor : {1, 2, 3, 5}) {
          const double full = max_abs(fourier_resample(x, static_cast<std::size_t>(factor) * m));
          EXPECT_NEAR(oversampled_peak(x, factor), full, kTolerance) << "factor " << factor;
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

TEST_F(FourierResampler, NotANumberInOneChannelLeavesTheOthersAlone) {
  std::vector<float> block = random_signal(2 * 300, 12);
  block[2 * 17 + 1] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> left(300);
  for (std::size_t i = 0; i < 300; ++i) left[i] = block[2 * i];
  const std::vector<float> alone = fourier_resample(left, 3057);
  GridResampling resampling(block, 300, 2, {0, 1}, 3057);
  resampling.spread_and_filter(false);
  std::vector<float> both(2 * 3057);
  resampling.output(0, 3057, both.data());
  for (std::size_t i = 0; i < 3057; ++i) {
    ASSERT_NEAR(both[2 * i], alone[i], kTolerance);
    ASSERT_TRUE(std::isnan(both[2 * i + 1]));
  }
  EXPECT_FALSE(std::isnan(resampling.peak_between_samples(0, 4)));
  EXPECT_TRUE(std::isnan(resampling.peak_between_samples(1, 4)));
  EXPECT_THROW(resampling.peak_between_samples(0, 0), ValueFailure);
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
  EXPECT_THROW(GridResampling(x, 10, 2, {0, 1}, 5), ValueFailure);  // 10 samples are not 10 stereo frames
  EXPECT_THROW(GridResampling(x, 5, 2, {2}, 5), ValueFailure);      // no channel 2 in a stereo block
  // A target no memory can hold is exhaustion, reported before anything is touched.
  EXPECT_THROW(fourier_resample(x, std::size_t{1} << 61), std::bad_alloc);
}

TEST_F(FourierResampler, WorkingMemoryIsKnownInAdvance) {
  // About two grid cells (8 bytes each) per frame of the shorter length for
  // each pair of channels, whatever the lengths' factors.
  for (const Lengths& c : {Lengths{10584001, 11520001}, Lengths{10584000, 11520000}, Lengths{11520013, 10584012}}) {
    const double per_pair = static_cast<double>(GridResampling::working_bytes(c.m, 2, c.n));
    const double shorter = static_cast<double>(std::min(c.m, c.n));
    EXPECT_GT(per_pair, 16.0 * shorter);
    EXPECT_LT(per_pair, 17.0 * shorter);
    EXPECT_EQ(GridResampling::working_bytes(c.m, 6, c.n), 3 * GridResampling::working_bytes(c.m, 2, c.n));
  }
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
      if (i == 1) GridResampling(x, 50, 2, {0, 1}, 60);
      if (i == 2) oversampled_peak(x, 4);
      ADD_FAILURE() << "call " << i << " did not fail";
    } catch (const OtherFailure& failure) {
      EXPECT_STREQ(failure.what(), "resampler failed for testing");
    }
  }

  set_resampler_mode_for_testing(ResamplerMode::out_of_memory);
  EXPECT_THROW(fourier_resample(x, 200), std::bad_alloc);
  EXPECT_THROW(GridResampling(x, 50, 2, {0, 1}, 60), std::bad_alloc);
  EXPECT_THROW(oversampled_peak(x, 4), std::bad_alloc);

  set_resampler_mode_for_testing(ResamplerMode::normal);
  EXPECT_EQ(fourier_resample(x, 200).size(), 200u);
}

TEST_F(FourierResampler, ConcurrentCallsGiveTheSameValuesAsOneAtATime) {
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

namespace tavrel::audio {
namespace {

// Each step of a resampling ends with Interrupted once its interruption
// asks to stop, whichever thread is at work; the caller's thread is the
// one that asks.
TEST(GridResamplingInterruption, EveryStepEndsWhenAskedToStop) {
  const std::size_t frames = 441001;  // 10 s at 44.1 kHz, stereo plus a third channel
  const std::vector<float> block = random_signal(frames * 3, 17);
  std::atomic<bool> armed{false};
  std::atomic<int> asked{0};
  const auto stop = [&] {
    return Interruption(
        [&] {
          ++asked;
          return armed.load();
        },
        "the client went away");
  };
  const auto expect_interrupted = [&](const char* step, const std::function<void()>& work) {
    SCOPED_TRACE(step);
    armed = true;
    asked = 0;
    try {
      work();
      ADD_FAILURE() << "not interrupted";
    } catch (const Interrupted& interrupted) {
      EXPECT_STREQ(interrupted.what(), "the client went away");
    }
    EXPECT_GT(asked.load(), 0);
    armed = false;
  };
  const auto spread = [&] {
    auto r = std::make_unique<GridResampling>(block, frames, 3, std::vector<int>{0, 1, 2}, 480001, stop());
    r->spread_and_filter(false);
    return r;
  };

  expect_interrupted("looking for NaN", [&] { GridResampling(block, frames, 3, {0, 1, 2}, 480001, stop()); });
  expect_interrupted("spreading", [&] {
    GridResampling r(block, frames, 3, {0, 1, 2}, 480001, stop());
    armed = true;
    r.spread_and_filter(false);
  });
  for (grid::GridKind kind : {grid::GridKind::complex, grid::GridKind::real}) {
    expect_interrupted("transforms", [&] {
      grid::SmoothGrid g(static_cast<std::uint64_t>(std::ceil(grid::kGridFactor * static_cast<double>(frames))),
                         kind);
      InterruptionWatch watch(stop());
      g.filter({frames, false, 1.0}, watch);
    });
  }
  {
    std::unique_ptr<GridResampling> r = spread();
    std::size_t consumed = 0;
    expect_interrupted("interpolation", [&] {
      r->stream_output(1 << 12, [&](const float*, std::size_t, const float*) { ++consumed; });
    });
    EXPECT_LT(consumed, 480001u >> 12);
  }
  {
    std::unique_ptr<GridResampling> r = spread();
    expect_interrupted("peaks between samples", [&] { r->peak_between_samples(2, 4); });
  }
  // Never asked, or never yes: the work is done.
  std::unique_ptr<GridResampling> whole = spread();
  EXPECT_GT(whole->peak_between_samples(0, 4), 0.0);
}

}  // namespace
}  // namespace tavrel::audio
