// The inner loops of the smooth-grid route: spreading samples onto a grid
// and interpolating the grid at points, with the kernel of grid_kernel.hpp.
// On a complex grid two real signals travel together, one as the real and
// one as the imaginary part; a real grid carries one.
//
// Each loop exists in a portable version and in AVX2 and AVX-512 versions;
// the best one the processor runs is chosen once, at first use, so the same
// program runs on any x86-64.
//
// Loops only read and write the memory they are given; calls on separate
// grids may run at once, and so may calls that touch disjoint cells of one
// grid.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace tavrel::audio::grid {

using cfloat = std::complex<float>;

// Point i lies at grid position (first + i * stride) * cells / denominator,
// computed exactly in integers (positions wrap around the grid's period).
struct PointPositions {
  std::uint64_t first = 0;
  std::uint64_t stride = 1;
  std::uint64_t cells = 0;        // grid length, at least kTaps
  std::uint64_t denominator = 1;
};

// Adds a[i * step] (real part) and b[i * step] (imaginary part; none when b
// is null) at the positions of points i in [begin, end) to the grid.
void spread(const float* a, const float* b, std::size_t step, const PointPositions& at, std::uint64_t begin,
            std::uint64_t end, cfloat* grid);

// The grid interpolated at points [begin, end): the real part to
// a[(i - begin) * step], the imaginary part to b[(i - begin) * step] (skipped
// when a or b is null).
void interpolate(const cfloat* grid, const PointPositions& at, std::uint64_t begin, std::uint64_t end, float* a,
                 float* b, std::size_t step);

// The grid interpolated at `factor` times as many points as an output of
// `outputs` samples, for output samples [begin, end) in one pass: point
// factor * i is output sample i, its real part written to
// a[(i - begin) * step] and its imaginary part to b[(i - begin) * step]
// (skipped when a or b is null); the points between output samples give the
// largest absolute value of each part (peaks[0] real, peaks[1] imaginary),
// folded into what `peaks` holds; a part with a NaN value becomes NaN.
//
// Points between output samples are only worked out where the cells they
// are made of could reach the larger of the part's peak so far and
// below[p] (0 for all when `below` is null): a part's peak is exact when
// it is at least below[p], and otherwise the largest of the points worked
// out, never more than the exact one. A caller that knows a peak found
// elsewhere passes it as `below` to skip what cannot beat it.
void interpolate_oversampled(const cfloat* grid, std::uint64_t cells, std::uint64_t outputs, int factor,
                             std::uint64_t begin, std::uint64_t end, float* a, float* b, std::size_t step,
                             float peaks[2], const float below[2] = nullptr);

// The same for one real signal on a real grid of at.cells (or `cells`)
// cells; `peak` is the one part's.
void spread_real(const float* a, std::size_t step, const PointPositions& at, std::uint64_t begin, std::uint64_t end,
                 float* grid);
void interpolate_real(const float* grid, const PointPositions& at, std::uint64_t begin, std::uint64_t end, float* a,
                      std::size_t step);
void interpolate_oversampled_real(const float* grid, std::uint64_t cells, std::uint64_t outputs, int factor,
                                  std::uint64_t begin, std::uint64_t end, float* a, std::size_t step, float* peak,
                                  float below = 0.0f);

// The element-wise steps of the grid's row transforms (smooth_grid.cpp).
//
// out[h * 64 + l] = bases[h] * steps[l] for h * 64 + l < n: a row of
// twiddles from two short tables of unit roots (double precision, rounded
// to float at the end).
void make_twiddles(const std::complex<double>* bases, const std::complex<double>* steps, std::size_t n, cfloat* out);
// x[j] *= t[j], or x[j] *= conj(t[j]), for j < n.
void rotate(cfloat* x, const cfloat* t, std::size_t n, bool conjugate);
// x[j] *= scale * (table[i] + f * (table[i + 1] - table[i])) for j < n, where
// i + f = position + j * step (position and step in table steps, j * step
// possibly negative, the result never below 0).
void weigh(cfloat* x, std::size_t n, double position, double step, const double* table, float scale);

// The versions of the loops.
enum class Level { portable, avx2, avx512 };
Level best_level();  // the best this processor runs
Level level();       // the one in use
const char* level_name(Level level);
// Tests choose another one through test_seams.hpp.

}  // namespace tavrel::audio::grid
