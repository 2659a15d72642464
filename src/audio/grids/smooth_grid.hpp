// A grid of smooth length, complex or real, and the one operation the
// resampler needs of it: transform, keep a band of bins weighted for the
// kernel, transform back (a band-pass filter in the frequency domain).
//
// The length G is a product of small primes, split as R x C, and the
// transform is the four-step one: R-point transforms down the columns, a
// twiddle, C-point transforms along the rows. The forward transform leaves
// the bins in row-major order of (k mod R, k div R), which is where the
// weighting and the inverse transform read them, so no transposition is
// ever made; each row is transformed, weighted and transformed back while it
// is in cache. The sub-transforms are small FFTW plans that take
// milliseconds to make; one FFTW plan of the whole length would take seconds
// on these lengths and lose the caches.
//
// Work is spread over the cores with parallel_for. One grid is used by one
// thread at a time; separate grids are independent.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/interruption.hpp"

namespace tavrel::audio::grid {

using cfloat = std::complex<float>;

// The bins kept by SmoothGrid::filter, for a resampling of M samples to N
// (width = min(M, N)): bins k with |k| < width/2 are kept; when the width is
// even, the component at +-width/2 follows the Nyquist rule (split evenly
// between +width/2 and -width/2 when the two are one input bin, that is when
// not shortening; gathered, the two bins summed, when shortening); every
// kept bin is multiplied by `scale`. Everything else becomes 0.
struct Band {
  std::uint64_t width = 0;
  bool shortening = false;
  double scale = 1.0;
};

// A complex grid carries two real signals, one in each part; a real grid
// carries one in half the memory, its G cells transformed as G/2 complex
// ones whose bins are then told apart (the usual real-input transform).
enum class GridKind { complex, real };

class SmoothGrid {
 public:
  // The length a grid of at least `at_least` cells gets (even for a real
  // one).
  static std::uint64_t length_for(std::uint64_t at_least, GridKind kind = GridKind::complex);
  // The memory a grid of at least `at_least` cells holds at most, scratch
  // of its transforms included.
  static std::size_t bytes_for(std::uint64_t at_least, GridKind kind = GridKind::complex);

  // Allocates the cells (std::bad_alloc when memory runs short) and plans
  // the transforms (OtherFailure when FFTW cannot). The cells start at zero;
  // a large grid takes its memory from the system only as its cells are
  // first written.
  explicit SmoothGrid(std::uint64_t at_least, GridKind kind = GridKind::complex);
  ~SmoothGrid();
  SmoothGrid(SmoothGrid&&) noexcept;
  SmoothGrid& operator=(SmoothGrid&&) noexcept;

  GridKind kind() const;
  cfloat* cells() const;       // a complex grid's cells
  float* real_cells() const;   // a real grid's cells
  std::uint64_t size() const;  // cells of the grid's kind

  // Forward transform; bin k (signed, |k| <= G/2) multiplied by
  // 1/Phi(k/G)^2 (the kernel's deconvolution, applied for spreading and for
  // interpolation at once) and by the band's rules; inverse transform. The
  // band's width must be at most G / kGridFactor. Asks `watch` between
  // sub-transforms; once interrupted, the cells hold nothing of use.
  void filter(const Band& band, const InterruptionWatch& watch = InterruptionWatch());

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::audio::grid
