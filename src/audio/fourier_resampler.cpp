#include "audio/fourier_resampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "base/failure.hpp"

#include "audio/fft_any_length.hpp"
#include "audio/fft_fftw.hpp"
#include "audio/fft_unit_roots.hpp"
#include "audio/fourier_routes.hpp"

namespace tavrel::audio {

namespace {

std::atomic<ResamplerMode> mode{ResamplerMode::normal};

// Applies the test seam; throws what the mode asks for.
void check_mode() {
  switch (mode.load()) {
    case ResamplerMode::normal:
      break;
    case ResamplerMode::missing:
      throw OtherFailure("the resampler is not part of this build");
    case ResamplerMode::failing:
      throw OtherFailure("resampler failed for testing");
    case ResamplerMode::out_of_memory:
      throw std::bad_alloc();
  }
#if !defined(TAVREL_RESAMPLER)
  throw OtherFailure("the resampler is not part of this build");
#endif
}

void check_lengths(std::size_t m, std::size_t n) {
  if (m == 0) throw ValueFailure("cannot resample a signal of no samples");
  if (n == 0) throw ValueFailure("cannot resample to a length of no samples");
}

}  // namespace

bool resampler_available() {
#if defined(TAVREL_RESAMPLER)
  return mode.load() != ResamplerMode::missing;
#else
  return false;
#endif
}

void set_resampler_mode_for_testing(ResamplerMode new_mode) { mode.store(new_mode); }

namespace {

using fft::AnyLengthDft;
using fft::Buffer;
using fft::cfloat;
using cdouble = std::complex<double>;

inline cfloat times(cfloat x, cdouble w) {
  double re = static_cast<double>(x.real()) * w.real() - static_cast<double>(x.imag()) * w.imag();
  double im = static_cast<double>(x.real()) * w.imag() + static_cast<double>(x.imag()) * w.real();
  return {static_cast<float>(re), static_cast<float>(im)};
}

inline cfloat times_i(cfloat x) { return {-x.imag(), x.real()}; }

// Half spectra (bins 0 .. m/2) of `channels` real signals of m samples read
// from interleaved `samples`; channel c's bins go to spectra + c*dist.
void half_spectra(const float* samples, std::size_t m, int channels, cfloat* spectra, std::size_t dist,
                  fft::DftRoute route) {
  const std::size_t half = m / 2 + 1;
  if (route != fft::DftRoute::bluestein && (route == fft::DftRoute::fftw || m <= 2 || fft::fftw_is_fast_at(m))) {
    fft::Plan plan = fft::Plan::real_to_complex(m, static_cast<std::size_t>(channels), samples, channels, 1, spectra,
                                                static_cast<std::ptrdiff_t>(dist));
    plan.execute();
    return;
  }
  // Two real signals a, b per complex transform of a + ib:
  // A[k] = (Z[k] + conj Z[m-k]) / 2, B[k] = (Z[k] - conj Z[m-k]) / 2i.
  Buffer<cfloat> in(m), out(m);
  AnyLengthDft dft(m, -1, route);
  for (int c = 0; c < channels; c += 2) {
    const bool pair = c + 1 < channels;
    for (std::size_t j = 0; j < m; ++j) {
      const float* frame = samples + j * static_cast<std::size_t>(channels) + c;
      in[j] = cfloat(frame[0], pair ? frame[1] : 0.0f);
    }
    dft.execute(in.data(), out.data());
    cfloat* a = spectra + static_cast<std::size_t>(c) * dist;
    if (!pair) {
      std::copy(out.data(), out.data() + half, a);
      continue;
    }
    cfloat* b = a + dist;
    for (std::size_t k = 0; k < half; ++k) {
      const cfloat z = out[k];
      const cfloat w = std::conj(out[k == 0 ? 0 : m - k]);
      a[k] = (z + w) * 0.5f;
      b[k] = (z - w) * cfloat(0.0f, -0.5f);
    }
  }
}

// Turns the half spectrum of an m-sample signal (bins 0 .. m/2) into the half
// spectrum of its n-sample resampling (bins 0 .. n/2), scaled by 1/m, in
// place; `bins` holds at least max(m, n)/2 + 1 values.
void reshape_spectrum(cfloat* bins, std::size_t m, std::size_t n) {
  const std::size_t l = std::min(m, n);
  const float scale = static_cast<float>(1.0 / static_cast<double>(m));
  const std::size_t kept = (l + 1) / 2;  // bins k with 2k < l
  const float nyquist = l % 2 == 0 ? bins[l / 2].real() : 0.0f;
  for (std::size_t k = 0; k < kept; ++k) bins[k] *= scale;
  for (std::size_t k = kept; k <= n / 2; ++k) bins[k] = 0.0f;
  if (l % 2 == 0) {
    // Lengthening splits the input's Nyquist component evenly between +l/2
    // and -l/2 (the mirror is implicit); shortening gathers
    // X[l/2] + X[m-l/2] = 2 Re X[l/2] into the output's Nyquist bin.
    if (n > m) bins[l / 2] = cfloat(nyquist * 0.5f * scale, 0.0f);
    if (n < m) bins[l / 2] = cfloat(2.0f * nyquist * scale, 0.0f);
  }
  bins[0] = cfloat(bins[0].real(), 0.0f);
}

// The n-sample real signals whose half spectra (bins 0 .. n/2) are at
// spectra + c*dist, written interleaved into `out`. Destroys the spectra.
void inverse_half_spectra(cfloat* spectra, std::size_t dist, std::size_t n, int channels, float* out,
                          fft::DftRoute route) {
  const std::size_t half = n / 2 + 1;
  if (route != fft::DftRoute::bluestein && (route == fft::DftRoute::fftw || n <= 2 || fft::fftw_is_fast_at(n))) {
    fft::Plan plan = fft::Plan::complex_to_real(n, static_cast<std::size_t>(channels), spectra,
                                                static_cast<std::ptrdiff_t>(dist), out, channels, 1);
    plan.execute();
    return;
  }
  // Two real outputs a, b per complex transform of the spectrum A + iB.
  Buffer<cfloat> in(n), result(n);
  AnyLengthDft dft(n, +1, route);
  for (int c = 0; c < channels; c += 2) {
    const bool pair = c + 1 < channels;
    const cfloat* a = spectra + static_cast<std::size_t>(c) * dist;
    const cfloat* b = pair ? a + dist : nullptr;
    for (std::size_t k = 0; k < half; ++k) {
      cfloat va = a[k], vb = pair ? b[k] : cfloat(0.0f, 0.0f);
      if (k == 0 || 2 * k == n) {
        va = cfloat(va.real(), 0.0f);
        vb = cfloat(vb.real(), 0.0f);
      }
      in[k] = va + times_i(vb);
      if (k != 0 && 2 * k != n) in[n - k] = std::conj(va) + times_i(std::conj(vb));
    }
    dft.execute(in.data(), result.data());
    for (std::size_t j = 0; j < n; ++j) {
      float* frame = out + j * static_cast<std::size_t>(channels) + c;
      frame[0] = result[j].real();
      if (pair) frame[1] = result[j].imag();
    }
  }
}

std::vector<float> resample_interleaved(std::span<const float> samples, std::size_t frames, int channels,
                                        std::size_t n, fft::DftRoute route) {
  check_mode();
  if (channels < 1) throw ValueFailure("cannot resample a block of no channels");
  check_lengths(frames, n);
  const std::size_t c = static_cast<std::size_t>(channels);
  if (samples.size() / c < frames) throw ValueFailure("the block holds fewer samples than its frames need");
  if (n > std::vector<float>().max_size() / c) throw std::bad_alloc();
  if (n == frames) return std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * c));

  const std::size_t dist = std::max(frames, n) / 2 + 1;
  Buffer<cfloat> spectra(dist * c);
  half_spectra(samples.data(), frames, channels, spectra.data(), dist, route);
  for (std::size_t ch = 0; ch < c; ++ch) reshape_spectrum(spectra.data() + ch * dist, frames, n);
  std::vector<float> out(n * c);
  inverse_half_spectra(spectra.data(), dist, n, channels, out.data(), route);
  return out;
}

// Largest |value| with NaN winning over any number.
struct PeakTracker {
  float peak = 0.0f;
  bool nan = false;
  void add(const float* v, std::size_t count, std::size_t stride = 1) {
    float p = peak;
    bool bad = false;
    for (std::size_t i = 0; i < count; ++i) {
      const float a = std::fabs(v[i * stride]);
      bad |= std::isnan(a);
      p = a > p ? a : p;
    }
    peak = p;
    nan |= bad;
  }
  double value(double scale) const {
    return nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(peak) * scale;
  }
};

double peak_of_oversampling(std::span<const float> input, int factor, fft::DftRoute route) {
  check_mode();
  if (factor < 1) throw ValueFailure("the oversampling factor must be at least 1");
  const std::size_t m = input.size();
  check_lengths(m, m);
  for (float v : input) {
    // The spectrum of a signal holding NaN or infinity is NaN throughout.
    if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
  }
  PeakTracker on_samples;  // phase 0 of the oversampling is the input itself
  on_samples.add(input.data(), m);
  if (factor == 1 || m == 1) return on_samples.value(1.0);

  const std::size_t half = m / 2 + 1;
  Buffer<cfloat> spectrum(half);
  half_spectra(input.data(), m, 1, spectrum.data(), half, route);

  // Phase j (output samples factor*i + j) is the m-point inverse transform of
  // the spectrum delayed by j/factor of a sample: bin k times
  // exp(2*pi*i*k*j/(factor*m)); the Nyquist bin of an even m, split between
  // +m/2 and -m/2, becomes X[m/2]*cos(pi*j/factor).
  const std::uint64_t period = static_cast<std::uint64_t>(factor) * m;
  const fft::UnitRoots roots(period, +1);
  const bool even = m % 2 == 0;
  auto shifted = [&](std::size_t k, int j) -> cfloat {
    if (k == 0) return cfloat(spectrum[0].real(), 0.0f);
    if (even && 2 * k == m) {
      const double c = std::cos(3.141592653589793238462643383279502884 * j / factor);
      return cfloat(static_cast<float>(spectrum[k].real() * c), 0.0f);
    }
    return times(spectrum[k], roots(static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(j) % period));
  };

  PeakTracker between;
  const bool direct =
      route != fft::DftRoute::bluestein && (route == fft::DftRoute::fftw || m <= 2 || fft::fftw_is_fast_at(m));
  if (direct) {
    Buffer<cfloat> bins(half);
    Buffer<float> values(m);
    fft::Plan plan = fft::Plan::complex_to_real(m, 1, bins.data(), 0, values.data(), 1, 0);
    for (int j = 1; j < factor; ++j) {
      for (std::size_t k = 0; k < half; ++k) bins[k] = shifted(k, j);
      plan.execute();
      between.add(values.data(), m);
    }
  } else {
    // Two phases per complex transform: real part one, imaginary part the other.
    Buffer<cfloat> in(m), out(m);
    AnyLengthDft dft(m, +1, route);
    for (int j = 1; j < factor; j += 2) {
      const bool pair = j + 1 < factor;
      for (std::size_t k = 0; k < half; ++k) {
        const cfloat a = shifted(k, j);
        const cfloat b = pair ? shifted(k, j + 1) : cfloat(0.0f, 0.0f);
        in[k] = a + times_i(b);
        if (k != 0 && 2 * k != m) in[m - k] = std::conj(a) + times_i(std::conj(b));
      }
      dft.execute(in.data(), out.data());
      const float* parts = reinterpret_cast<const float*>(out.data());
      between.add(parts, m, 2);
      if (pair) between.add(parts + 1, m, 2);
    }
  }
  const double inner = between.value(1.0 / static_cast<double>(m));
  const double outer = on_samples.value(1.0);
  if (std::isnan(inner)) return inner;
  return std::max(inner, outer);
}

}  // namespace

std::vector<float> fourier_resample(std::span<const float> input, std::size_t n) {
  return resample_interleaved(input, input.size(), 1, n, fft::DftRoute::automatic);
}

std::vector<float> fourier_resample_interleaved(std::span<const float> samples, std::size_t frames, int channels,
                                                std::size_t n) {
  return resample_interleaved(samples, frames, channels, n, fft::DftRoute::automatic);
}

double oversampled_peak(std::span<const float> input, int factor) {
  return peak_of_oversampling(input, factor, fft::DftRoute::automatic);
}

namespace detail {

std::vector<float> fourier_resample_by(std::span<const float> input, std::size_t n, fft::DftRoute route) {
  return resample_interleaved(input, input.size(), 1, n, route);
}

double oversampled_peak_by(std::span<const float> input, int factor, fft::DftRoute route) {
  return peak_of_oversampling(input, factor, route);
}

}  // namespace detail


}  // namespace tavrel::audio
