// A complex discrete Fourier transform of one length and direction, for any
// length, fast also where the length has a large prime factor:
//
//   out[k] = sum over m of in[m] * exp(sign * 2*pi*i * k*m / n),  unnormalised.
//
// The route is chosen per length:
//   - FFTW directly when every prime factor of n is at most
//     kFftwLargestGoodPrime (fftw_suits);
//   - n prime: Rader's algorithm (a cyclic convolution of length n - 1, done
//     by FFTW) when n - 1 has only small factors (fftw_is_fast_at), else
//     Bluestein's chirp convolution over a 5-smooth length of at least 2n - 1;
//   - n = q x p with p the large prime and q suited to FFTW: one Cooley-Tukey
//     step, q-point transforms by FFTW and q transforms of the prime length p
//     by the prime route above, each small enough to stay in cache, shared
//     between two threads;
//   - otherwise Bluestein over the whole length.
// FFTW alone takes up to 25 times longer on such lengths, and seconds to plan.
//
// Twiddles, chirps and Rader's kernel come from double-precision roots of
// unity; transforms and data are single precision.
//
// Thread-safety: an object owns its scratch memory, so one object runs one
// transform at a time; separate objects may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/fft_fftw.hpp"

namespace tavrel::audio::fft {

enum class DftRoute {
  automatic,  // the fastest route for the length, as above
  fftw,       // FFTW alone, whatever the length (for comparison)
  bluestein,  // Bluestein over the whole length (for comparison)
  rader       // a prime length by Rader even when n - 1 is not smooth (for comparison)
};

enum class Symmetry { none, real_input, real_output };

class AnyLengthDft {
 public:
  // sign: -1 forward, +1 backward. n >= 1. Prepares tables and plans; throws
  // std::bad_alloc or OtherFailure.
  AnyLengthDft(std::uint64_t n, int sign, DftRoute route = DftRoute::automatic);
  ~AnyLengthDft();
  AnyLengthDft(AnyLengthDft&&) noexcept;
  AnyLengthDft& operator=(AnyLengthDft&&) noexcept;

  // Transforms n values at `in` into n values at `out`. The two must not
  // overlap; `in` is overwritten with intermediate values.
  void execute(cfloat* in, cfloat* out);
  // The same in place. FFTW, Rader and Bluestein need no memory beyond their
  // own; the Cooley-Tukey step takes n values of temporary memory.
  // With Symmetry::real_input the caller promises imaginary parts of zero;
  // with Symmetry::real_output a conjugate-symmetric input (in[n-k] =
  // conj in[k]), and only the real parts of the result are meaningful. The
  // Cooley-Tukey step then does about half the work.
  void execute_in_place(cfloat* data, Symmetry symmetry = Symmetry::none);

  std::uint64_t size() const { return n_; }
  // The route taken, for benchmarks and tests, e.g. "split 43 x bluestein(267907)".
  std::string describe() const;

  struct Engine;

 private:
  std::uint64_t n_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace tavrel::audio::fft
