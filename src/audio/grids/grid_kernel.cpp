#include "audio/grids/grid_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::audio::grid {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHalfWidth = kTaps / 2.0;

double bessel_i0(double x) {
  const double q = x * x / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 500 && term > sum * 1e-18; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
  }
  return sum;
}

double scale() {
  static const double value = bessel_i0(kBeta) - 1.0;
  return value;
}

// Coefficients of the Chebyshev series of degree `degree` interpolating f on
// [-1, 1] at the Chebyshev points.
template <class F>
void chebyshev_fit(F f, int degree, double* c) {
  const int n = degree + 1;
  for (int d = 0; d < n; ++d) c[d] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double theta = kPi * (i + 0.5) / n;
    const double v = f(std::cos(theta));
    for (int d = 0; d < n; ++d) c[d] += v * std::cos(d * theta);
  }
  for (int d = 0; d < n; ++d) c[d] *= (d == 0 ? 1.0 : 2.0) / n;
}

}  // namespace

double kernel(double u) {
  const double r = u / kHalfWidth;
  if (!(r * r <= 1.0)) return 0.0;
  return (bessel_i0(kBeta * std::sqrt(1.0 - r * r)) - 1.0) / scale();
}

double kernel_transform(double xi) {
  // Transform of the window: 2a sinh(sqrt(beta^2 - w^2)) / sqrt(beta^2 - w^2)
  // with w = 2 pi a xi (sin and sqrt(w^2 - beta^2) past beta); of the
  // constant lowered: sin(2 pi a xi) / (pi xi).
  const double a = kHalfWidth;
  const double w = 2.0 * kPi * a * xi;
  const double d = kBeta * kBeta - w * w;
  double window;
  if (d > 0) {
    const double r = std::sqrt(d);
    window = 2.0 * a * std::sinh(r) / r;
  } else if (d < 0) {
    const double r = std::sqrt(-d);
    window = 2.0 * a * std::sin(r) / r;
  } else {
    window = 2.0 * a;
  }
  const double box = xi == 0.0 ? 2.0 * a : std::sin(w) / (kPi * xi);
  return (window - box) / scale();
}

const TapPolynomials& tap_polynomials() {
  static const TapPolynomials table = [] {
    TapPolynomials p{};
    for (int t = 0; t < kTaps; ++t) {
      // Weight of tap t at z = 2f - 1: phi(t - (kTaps/2 - 1) - f).
      double cheb[kTapDegree + 1];
      chebyshev_fit([t](double z) { return kernel(t - (kHalfWidth - 1.0) - (z + 1.0) / 2.0); }, kTapDegree, cheb);
      // Chebyshev to monomial coefficients: T_{d+1} = 2z T_d - T_{d-1}.
      double mono[kTapDegree + 1] = {};
      double prev[kTapDegree + 2] = {}, cur[kTapDegree + 2] = {};
      prev[0] = 1.0;  // T_0
      cur[1] = 1.0;   // T_1
      for (int d = 0; d <= kTapDegree; ++d) {
        const double* poly = d == 0 ? prev : cur;
        for (int e = 0; e <= d; ++e) mono[e] += cheb[d] * poly[e];
        if (d >= 1) {
          double next[kTapDegree + 2] = {};
          for (int e = 0; e <= d; ++e) {
            next[e + 1] += 2.0 * cur[e];
            next[e] -= prev[e];
          }
          for (int e = 0; e <= kTapDegree + 1; ++e) {
            prev[e] = cur[e];
            cur[e] = next[e];
          }
        }
      }
      for (int d = 0; d <= kTapDegree; ++d) p.coefficient[d][t] = static_cast<float>(mono[d]);
    }
    return p;
  }();
  return table;
}

float tap_weight_bound() {
  static const float value = [] {
    // The float polynomials summed in double on a fine grid of positions;
    // the sum is smooth, and 1% above its largest value on the grid covers
    // both the positions between and the rounding of the loops.
    const TapPolynomials& p = tap_polynomials();
    constexpr int kPositions = 1 << 14;
    double largest = 0.0;
    for (int i = 0; i <= kPositions; ++i) {
      const double z = -1.0 + 2.0 * i / kPositions;
      double sum = 0.0;
      for (int t = 0; t < kTaps; ++t) {
        double w = p.coefficient[kTapDegree][t];
        for (int d = kTapDegree - 1; d >= 0; --d) w = w * z + p.coefficient[d][t];
        sum += std::fabs(w);
      }
      largest = std::max(largest, sum);
    }
    return static_cast<float>(largest * 1.01);
  }();
  return value;
}

Deconvolution::Deconvolution() {
  for (int i = 0; i <= kSteps + 1; ++i) {
    const double phi = kernel_transform(kLimit * i / kSteps);
    table_[i] = 1.0 / (phi * phi);
  }
}

const Deconvolution& Deconvolution::shared() {
  static const Deconvolution* value = new Deconvolution();
  return *value;
}

}  // namespace tavrel::audio::grid
