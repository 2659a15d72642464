// The kernel that carries samples onto a smooth grid and back (the
// non-uniform FFT route of the Fourier resampler).
//
// A sample at grid position q (in grid cells) reaches the kTaps cells j with
// |j - q| < kTaps/2 with weight phi(j - q), where phi is a Kaiser-Bessel
// window lowered to zero at its ends:
//
//   phi(u) = (I0(beta * sqrt(1 - (2u/kTaps)^2)) - 1) / (I0(beta) - 1),  |u| <= kTaps/2.
//
// Spreading samples at positions p_m and transforming the grid gives, at bin
// k, the samples' spectrum times Phi(k/G), phi's Fourier transform;
// interpolating an inverse-transformed grid at q multiplies by Phi(k/G) once
// more. Dividing the bins by Phi^2 in between makes the pair exact up to
// aliasing, which on a grid at least kGridFactor times the band keeps the
// error below 1e-6 of the signal's scale (tests/audio/grid_kernel_test.cpp).
//
// Everything here is immutable after first use: safe to share.
#pragma once

#include <cstddef>

namespace tavrel::audio::grid {

inline constexpr int kTaps = 8;
// The grid holds at least kGridFactor cells per frequency bin of the band.
inline constexpr double kGridFactor = 2.0;
inline constexpr double kBeta = 17.7;
// Degree of the polynomial in the fractional position that gives each tap's
// weight.
inline constexpr int kTapDegree = 10;

double kernel(double u);               // phi(u), 0 outside [-kTaps/2, kTaps/2]
double kernel_transform(double xi);    // Phi(xi), xi in cycles per grid cell

// Tap weights as polynomials: for a position q with f = q - floor(q) and
// z = 2f - 1, the weight of cell floor(q) - kTaps/2 + 1 + t is
// sum over d of coefficient[d][t] * z^d, to float precision.
struct TapPolynomials {
  alignas(64) float coefficient[kTapDegree + 1][kTaps];
};
const TapPolynomials& tap_polynomials();

// At least the largest sum of the tap weights' magnitudes at any fractional
// position, with a margin for float rounding: a point interpolated from
// cells no larger than m in magnitude is no larger than m times this.
float tap_weight_bound();

// 1 / Phi(xi)^2 for |xi| <= 1 / (2 * kGridFactor), from a table with linear
// interpolation: within 1e-9 relative, a few operations a bin.
class Deconvolution {
 public:
  static const Deconvolution& shared();
  // xi_steps is |xi| * kSteps / kLimit.
  float at_step(double xi_steps) const {
    const auto i = static_cast<std::size_t>(xi_steps);
    const double f = xi_steps - static_cast<double>(i);
    return static_cast<float>(table_[i] + f * (table_[i + 1] - table_[i]));
  }
  double operator()(double xi) const { return at_step(xi * (kSteps / kLimit)); }
  const double* table() const { return table_; }
  static constexpr double kLimit = 1.0 / (2.0 * kGridFactor);
  static constexpr int kSteps = 1 << 16;

 private:
  Deconvolution();
  double table_[kSteps + 2];
};

}  // namespace tavrel::audio::grid
