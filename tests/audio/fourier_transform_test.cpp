// The any-length complex transform behind the resampler: every route (FFTW,
// Rader, Bluestein, one Cooley-Tukey step) against a naive DFT in long double
// and against FFTW alone, both directions.
#include "audio/fft_any_length.hpp"

#include "audio/fourier_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace tavrel::audio::fft {
namespace {

using ld = long double;
using cld = std::complex<ld>;

// Every test here derives from this fixture, so the check in SetUp runs before any AnyLengthDft is
// built. GTEST_SKIP returns from SetUp and keeps the test body from running, which reports the
// test as skipped rather than failed.
class AnyLengthTransform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resampler_available()) GTEST_SKIP() << "built without FFTW";
  }
};

// A fixed seed gives the same values on every call, so the wanted and the computed transform can
// start from equal input.
std::vector<cfloat> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<cfloat> v(n);
  for (cfloat& x : v) x = cfloat(dist(rng), dist(rng));
  return v;
}

// Plans afresh on every call, so no result depends on an earlier transform. values must hold no
// more than n elements, since the copy into the buffer is not bounded.
std::vector<cfloat> run(std::uint64_t n, int sign, DftRoute route, const std::vector<cfloat>& values) {
  Buffer<cfloat> in(n), out(n);
  std::copy(values.begin(), values.end(), in.data());
  AnyLengthDft dft(n, sign, route);
  dft.execute(in.data(), out.data());
  return std::vector<cfloat>(out.data(), out.data() + n);
}

// Largest deviation relative to the root-mean-square of the wanted values.
template <class Want>
double relative_error(const std::vector<cfloat>& got, const Want& want) {
  // Dividing by the root-mean-square rather than by each wanted value keeps a bin that happens to
  // lie near zero from blowing up the ratio. Wanted magnitudes 3 and 4 with a worst error of 0.5
  // give 0.5 / sqrt(25 / 2), about 0.14. The wanted values must not all be zero.
  ld err = 0, power = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    cld w(want[i].real(), want[i].imag());
    err = std::max(err, std::abs(cld(got[i].real(), got[i].imag()) - w));
    power += std::norm(w);
  }
  return static_cast<double>(err / std::sqrt(power / static_cast<ld>(got.size())));
}

std::vector<cld> naive_dft(const std::vector<cfloat>& x, int sign) {
  const std::size_t n = x.size();
  const ld pi = 3.141592653589793238462643383279502884L;
  // One table of the n roots serves all n * n products, so each root carries the rounding of a
  // single cos and sin instead of an accumulated product.
  std::vector<cld> roots(n);
  for (std::size_t e = 0; e < n; ++e) {
    ld a = sign * 2 * pi * static_cast<ld>(e) / static_cast<ld>(n);
    roots[e] = cld(std::cos(a), std::sin(a));
  }
  std::vector<cld> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    cld sum = 0;
    std::size_t e = 0;  // k*m mod n
    for (std::size_t m = 0; m < n; ++m) {
      sum += cld(x[m].real(), x[m].imag()) * roots[e];
      e += k;
      // Both e and k are below n, so their sum is below 2n and one subtraction is enough. For n =
      // 7 and k = 3, e runs 0, 3, 6, 2, 5, 1, 4.
      if (e >= n) e -= n;
    }
    out[k] = sum;
  }
  return out;
}

TEST_F(AnyLengthTransform, EveryRouteMatchesTheNaiveDft) {
  // 1 and 2; smooth; small primes (FFTW); primes with smooth p - 1 (Rader:
  // 1153) and without (Bluestein: 1019, 1031); one large prime times a
  // small part (split: 2 x 1019, 3 x 1153); two primes FFTW handles (67 x 71).
  const std::uint64_t lengths[] = {1, 2, 3, 7, 64, 360, 997, 1153, 1019, 1031, 2038, 3459, 4757};
  for (std::uint64_t n : lengths) {
    for (int sign : {-1, +1}) {
      const std::vector<cfloat> x = random_values(n, static_cast<unsigned>(n));
      const std::vector<cld> want = naive_dft(x, sign);
      for (DftRoute route : {DftRoute::automatic, DftRoute::fftw, DftRoute::bluestein, DftRoute::rader}) {
        // Built only for the trace: describe() names the route in use for this length, while run()
        // makes its own transform.
        AnyLengthDft probe(n, sign, route);
        SCOPED_TRACE("n=" + std::to_string(n) + " sign=" + std::to_string(sign) + " " + probe.describe());
        EXPECT_LT(relative_error(run(n, sign, route, x), want), 2e-6);
      }
    }
  }
}

TEST_F(AnyLengthTransform, LargeAwkwardLengthsAgreeWithFftwAlone) {
  // The last is past FFTW's long-length limit: a balanced split 4096 x 4352.
  const std::uint64_t lengths[] = {10007, 65537, 20014, 86129, 100003, 2 * 3 * 5 * 7 * 1013, 1009 * 1013, 43 * 10007,
                                   (std::uint64_t{1} << 24) + (std::uint64_t{1} << 20)};
  for (std::uint64_t n : lengths) {
    const std::vector<cfloat> x = random_values(n, 9);
    // The naive DFT would need about 3e14 products at the last length, so FFTW in single precision
    // is the yardstick, and both sides carry rounding error.
    const std::vector<cfloat> plain = run(n, -1, DftRoute::fftw, x);
    AnyLengthDft probe(n, -1);
    SCOPED_TRACE("n=" + std::to_string(n) + " " + probe.describe());
    EXPECT_LT(relative_error(run(n, -1, DftRoute::automatic, x), plain), 3e-6);
  }
}

TEST_F(AnyLengthTransform, ChoosesTheRouteByTheLargestPrimeFactor) {
  EXPECT_EQ(AnyLengthDft(11520000, -1).describe(), "fftw(11520000)");
  EXPECT_EQ(AnyLengthDft(172800000, -1).describe(), "split 12800 x fftw(13500)");
  EXPECT_EQ(AnyLengthDft(65537, -1).describe(), "rader(65537)");
  EXPECT_EQ(AnyLengthDft(86129, 1).describe(), "split 43 x rader(2003)");
  // rfind with start 0 matches only at the beginning, so this is a prefix test that leaves the
  // length after "over" open. 10006 is 2 x 5003, so 10007 is no case for Rader, unlike 2003, where
  // 2002 is 2 x 7 x 11 x 13.
  EXPECT_EQ(AnyLengthDft(430301, 1).describe().rfind("split 43 x bluestein(10007 over ", 0), 0u);
  EXPECT_EQ(AnyLengthDft(10007, -1).describe().rfind("bluestein(10007 over ", 0), 0u);
  // Both factors exceed 1000 and the length stays whole, whereas 1009 * 997 below splits around
  // the 997.
  EXPECT_EQ(AnyLengthDft(1009 * 1013, -1).describe().rfind("bluestein(1022117 over ", 0), 0u);
  EXPECT_EQ(AnyLengthDft(997 * 251, -1).describe(), "fftw(250247)");  // short: FFTW
  EXPECT_EQ(AnyLengthDft(997 * 991, -1).describe(), "split 997 x fftw(991)");  // long: around the 997
  EXPECT_EQ(AnyLengthDft(1009 * 997, -1).describe(), "split 997 x rader(1009)");
}

TEST_F(AnyLengthTransform, OneObjectRunsManyTransforms) {
  AnyLengthDft dft(86129, -1);
  Buffer<cfloat> in(86129), out(86129);
  const std::vector<cfloat> x = random_values(86129, 4);
  std::vector<cfloat> first;
  for (int round = 0; round < 3; ++round) {
    // Refilled each round, so the test does not rely on execute leaving its input intact.
    std::copy(x.begin(), x.end(), in.data());
    dft.execute(in.data(), out.data());
    std::vector<cfloat> got(out.data(), out.data() + 86129);
    if (round == 0) first = got;
    // Exact equality: state left over from an earlier round would show even in the last bit. Round
    // 0 only sets the baseline.
    EXPECT_EQ(got, first);
  }
}

TEST_F(AnyLengthTransform, InPlaceGivesTheSameValues) {
  for (std::uint64_t n : {360u, 1153u, 1019u, 2038u}) {
    const std::vector<cfloat> x = random_values(n, 8);
    AnyLengthDft dft(n, +1);
    SCOPED_TRACE(dft.describe());
    Buffer<cfloat> data(n);
    std::copy(x.begin(), x.end(), data.data());
    dft.execute_in_place(data.data());
    // Compared bit for bit with a separate out-of-place transform, not within a tolerance.
    EXPECT_EQ(std::vector<cfloat>(data.data(), data.data() + n), run(n, +1, DftRoute::automatic, x));
  }
}

TEST_F(AnyLengthTransform, RealInputAndRealOutputShortcutsGiveTheSameValues) {
  // The Cooley-Tukey step with an even, an odd and a larger smooth factor.
  for (std::uint64_t n : {2038u, 3459u, 86129u, 1019u}) {
    AnyLengthDft dft(n, -1);
    SCOPED_TRACE(dft.describe());
    std::vector<cfloat> x = random_values(n, 5);
    for (cfloat& v : x) v = cfloat(v.real(), 0.0f);
    Buffer<cfloat> data(n);
    std::copy(x.begin(), x.end(), data.data());
    dft.execute_in_place(data.data(), Symmetry::real_input);
    EXPECT_LT(relative_error(std::vector<cfloat>(data.data(), data.data() + n), run(n, -1, DftRoute::fftw, x)), 2e-6);

    std::vector<cfloat> hermitian = random_values(n, 6);
    hermitian[0] = cfloat(hermitian[0].real(), 0.0f);
    // Mirrored bins must be conjugates for the output to be real. With n = 2038, k runs to 1018
    // and fills 2037 down to 1020; bin 1019 is its own mirror, as bin 0 is, so both must be real.
    // An odd n has no such middle bin.
    for (std::uint64_t k = 1; 2 * k < n; ++k) hermitian[n - k] = std::conj(hermitian[k]);
    if (n % 2 == 0) hermitian[n / 2] = cfloat(hermitian[n / 2].real(), 0.0f);
    std::copy(hermitian.begin(), hermitian.end(), data.data());
    dft.execute_in_place(data.data(), Symmetry::real_output);
    std::vector<cfloat> got(n), want = run(n, -1, DftRoute::fftw, hermitian);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Only real parts are compared, so whatever real_output leaves in the imaginary parts is not
      // tested.
      got[i] = cfloat(data[i].real(), 0.0f);
      want[i] = cfloat(want[i].real(), 0.0f);
    }
    EXPECT_LT(relative_error(got, want), 2e-6);
  }
}

}  // namespace
}  // namespace tavrel::audio::fft
