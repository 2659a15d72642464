// Roots of unity exp(sign * 2*pi*i * e / period) for whole e in [0, period),
// to double precision, from two small tables (about 2*sqrt(period) entries):
// the value is hi[e >> shift] * lo[e & mask]. This keeps twiddles, chirps
// and phase shifts exact without one sincos per sample and without a table
// as long as the signal. Immutable after construction: safe to share.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace tavrel::audio::fft {

class UnitRoots {
 public:
  UnitRoots(std::uint64_t period, int sign) : period_(period) {
    while ((std::uint64_t{1} << (2 * shift_)) < period) ++shift_;
    mask_ = (std::uint64_t{1} << shift_) - 1;
    const long double turn = 2.0L * 3.141592653589793238462643383279502884L / static_cast<long double>(period);
    lo_.resize(mask_ + 1);
    for (std::uint64_t e = 0; e <= mask_; ++e) lo_[e] = root(turn, e, sign);
    hi_.resize((period >> shift_) + 1);
    for (std::uint64_t e = 0; e < hi_.size(); ++e) hi_[e] = root(turn, e << shift_, sign);
  }

  std::uint64_t period() const { return period_; }

  // e must be in [0, period).
  std::complex<double> operator()(std::uint64_t e) const { return hi_[e >> shift_] * lo_[e & mask_]; }

 private:
  static std::complex<double> root(long double turn, std::uint64_t e, int sign) {
    long double a = turn * static_cast<long double>(e);
    return {static_cast<double>(std::cos(a)), static_cast<double>(sign * std::sin(a))};
  }

  std::uint64_t period_;
  unsigned shift_ = 0;
  std::uint64_t mask_ = 0;
  std::vector<std::complex<double>> lo_, hi_;
};

// (a * b) mod m without overflow for any 64-bit operands.
inline std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  __extension__ using u128 = unsigned __int128;
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % m);
}

}  // namespace tavrel::audio::fft
