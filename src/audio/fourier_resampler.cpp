#include "audio/fourier_resampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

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

// Samples of the signal with `count` values at stride `stride`, all finite?
// (The spectrum of a signal holding NaN or infinity is NaN throughout.)
bool all_finite(const float* v, std::size_t count, std::size_t stride) {
  bool finite = true;
  for (std::size_t i = 0; i < count; ++i) finite &= std::isfinite(v[i * stride]);
  return finite;
}

bool fftw_alone(std::size_t m, fft::DftRoute route) {
  return route == fft::DftRoute::fftw || (route == fft::DftRoute::automatic && (m <= 2 || fft::fftw_suits(m)));
}

// Which channels share one complex transform (second == -1: alone). A
// channel holding NaN or infinity turns its transform NaN throughout, so it
// goes alone and cannot spoil its neighbour.
std::vector<std::pair<int, int>> pair_channels(const std::vector<bool>& finite) {
  std::vector<std::pair<int, int>> jobs;
  int waiting = -1;
  for (int c = 0; c < static_cast<int>(finite.size()); ++c) {
    if (!finite[static_cast<std::size_t>(c)]) {
      jobs.emplace_back(c, -1);
    } else if (waiting < 0) {
      waiting = c;
    } else {
      jobs.emplace_back(waiting, c);
      waiting = -1;
    }
  }
  if (waiting >= 0) jobs.emplace_back(waiting, -1);
  return jobs;
}

// Half spectra (bins 0 .. m/2) of `channels` real signals of m samples read
// from interleaved `samples`; channel c's bins go to spectra + c*dist.
void half_spectra(const float* samples, std::size_t m, int channels, const std::vector<bool>& finite,
                  cfloat* spectra, std::size_t dist, fft::DftRoute route) {
  const std::size_t half = m / 2 + 1;
  const std::size_t step = static_cast<std::size_t>(channels);
  if (fftw_alone(m, route)) {
    // One channel at a time from a contiguous copy: FFTW's plans for strided
    // input run several times slower.
    if (channels == 1) {
      fft::Plan::real_to_complex(m, 1, samples, 1, 0, spectra, 0).execute();
      return;
    }
    Buffer<float> channel(m);
    const fft::Plan plan = fft::Plan::real_to_complex(m, 1, channel.data(), 1, 0, spectra, 0);
    for (std::size_t c = 0; c < step; ++c) {
      for (std::size_t j = 0; j < m; ++j) channel[j] = samples[j * step + c];
      cfloat* to = spectra + c * dist;
      if (fft::Plan::same_alignment(to, spectra)) {
        plan.execute_on(channel.data(), to);
      } else {
        fft::Plan::real_to_complex(m, 1, channel.data(), 1, 0, to, 0).execute();
      }
    }
    return;
  }
  // Two real signals a, b per complex transform of a + ib:
  // A[k] = (Z[k] + conj Z[m-k]) / 2, B[k] = (Z[k] - conj Z[m-k]) / 2i.
  Buffer<cfloat> out(m);
  AnyLengthDft dft(m, -1, route);
  for (const auto& [first, second] : pair_channels(finite)) {
    const bool pair = second >= 0;
    const float* x = samples + first;
    const float* y = samples + (pair ? second : first);
    for (std::size_t j = 0; j < m; ++j) out[j] = cfloat(x[j * step], pair ? y[j * step] : 0.0f);
    dft.execute_in_place(out.data(), pair ? fft::Symmetry::none : fft::Symmetry::real_input);
    cfloat* a = spectra + static_cast<std::size_t>(first) * dist;
    if (!pair) {
      std::copy(out.data(), out.data() + half, a);
      continue;
    }
    cfloat* b = spectra + static_cast<std::size_t>(second) * dist;
    for (std::size_t k = 0; k < half; ++k) {
      const cfloat z = out[k];
      const cfloat w = std::conj(out[k == 0 ? 0 : m - k]);
      a[k] = (z + w) * 0.5f;
      const cfloat d = z - w;  // (z - w) / 2i
      b[k] = cfloat(0.5f * d.imag(), -0.5f * d.real());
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
    if (n == m) bins[l / 2] = cfloat(nyquist * scale, 0.0f);
  }
  bins[0] = cfloat(bins[0].real(), 0.0f);
}

// The n-sample real signals whose half spectra (bins 0 .. n/2) are at
// spectra + c*dist, written interleaved into `out`. Destroys the spectra
// unless `keep_spectra`.
void inverse_half_spectra(cfloat* spectra, std::size_t dist, std::size_t n, int channels,
                          const std::vector<bool>& finite, float* out, fft::DftRoute route, bool keep_spectra) {
  const std::size_t half = n / 2 + 1;
  const std::size_t step = static_cast<std::size_t>(channels);
  if (fftw_alone(n, route)) {
    // One channel at a time into a contiguous buffer (strided output is
    // slow), from a copy of the bins when they are to be kept.
    Buffer<float> channel(channels == 1 && !keep_spectra ? 0 : n);
    Buffer<cfloat> bins(keep_spectra ? half : 0);
    float* to = channel.size() != 0 ? channel.data() : out;
    cfloat* first = keep_spectra ? bins.data() : spectra;
    const fft::Plan plan = fft::Plan::complex_to_real(n, 1, first, 0, to, 1, 0);
    for (std::size_t c = 0; c < step; ++c) {
      cfloat* from = spectra + c * dist;
      if (keep_spectra) from = std::copy(from, from + half, bins.data()) - half;
      if (fft::Plan::same_alignment(from, first)) {
        plan.execute_on(from, to);
      } else {
        fft::Plan::complex_to_real(n, 1, from, 0, to, 1, 0).execute();
      }
      if (to != out) {
        for (std::size_t j = 0; j < n; ++j) out[j * step + c] = to[j];
      }
    }
    return;
  }
  // Two real outputs a, b per complex transform of the spectrum A + iB.
  Buffer<cfloat> in(n);
  AnyLengthDft dft(n, +1, route);
  const cfloat* result = in.data();
  for (const auto& [first, second] : pair_channels(finite)) {
    const bool pair = second >= 0;
    const cfloat* a = spectra + static_cast<std::size_t>(first) * dist;
    const cfloat* b = pair ? spectra + static_cast<std::size_t>(second) * dist : nullptr;
    for (std::size_t k = 0; k < half; ++k) {
      cfloat va = a[k], vb = pair ? b[k] : cfloat(0.0f, 0.0f);
      if (k == 0 || 2 * k == n) {
        va = cfloat(va.real(), 0.0f);
        vb = cfloat(vb.real(), 0.0f);
      }
      in[k] = va + times_i(vb);
      if (k != 0 && 2 * k != n) in[n - k] = std::conj(va) + times_i(std::conj(vb));
    }
    dft.execute_in_place(in.data(), pair ? fft::Symmetry::none : fft::Symmetry::real_output);
    float* x = out + first;
    float* y = out + (pair ? second : first);
    for (std::size_t j = 0; j < n; ++j) {
      x[j * step] = result[j].real();
      if (pair) y[j * step] = result[j].imag();
    }
  }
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

// Channel c replaces the loudest so far when its peak is larger, NaN counting
// as larger than any number; ties keep the lower index.
bool louder(const PeakTracker& c, const PeakTracker& best) {
  if (best.nan) return false;
  return c.nan || c.peak > best.peak;
}

struct Resampled {
  std::vector<float> samples;
  // With keep_spectra: the loudest output channel, its peak, and its bins
  // 0 .. n/2, scaled so that the channel is their unnormalised inverse.
  int loudest = -1;
  PeakTracker loudest_peak;
  Buffer<cfloat> kept;
};

// Every channel through FFTW's real transforms, one at a time, so that only
// two channel-sized scratch arrays exist beside the output. On these lengths
// the loudest channel's spectrum is cheaper to compute again afterwards than
// to keep for every channel in case it is the loudest.
void resample_each_channel(const float* samples, std::size_t frames, std::size_t channels, std::size_t n,
                           Resampled& result, bool keep_spectra) {
  const std::size_t longest = std::max(frames, n);
  Buffer<float> channel(longest);
  Buffer<cfloat> bins(longest / 2 + 1);
  float* out = result.samples.data();
  {
    const fft::Plan forward = fft::Plan::real_to_complex(frames, 1, channel.data(), 1, 0, bins.data(), 0);
    fft::Plan backward;
    if (n != frames) backward = fft::Plan::complex_to_real(n, 1, bins.data(), 0, channel.data(), 1, 0);
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t j = 0; j < frames; ++j) channel[j] = samples[j * channels + c];
      if (n != frames) {
        forward.execute();
        reshape_spectrum(bins.data(), frames, n);
        backward.execute();
      }
      for (std::size_t j = 0; j < n; ++j) out[j * channels + c] = channel[j];
      if (keep_spectra) {
        PeakTracker peak;
        peak.add(channel.data(), n);
        if (result.loudest < 0 || louder(peak, result.loudest_peak)) {
          result.loudest = static_cast<int>(c);
          result.loudest_peak = peak;
        }
      }
    }
  }
  if (!keep_spectra) return;
  const std::size_t c = static_cast<std::size_t>(result.loudest);
  for (std::size_t j = 0; j < n; ++j) channel[j] = out[j * channels + c];
  fft::Plan::real_to_complex(n, 1, channel.data(), 1, 0, bins.data(), 0).execute();
  const float scale = static_cast<float>(1.0 / static_cast<double>(n));
  for (std::size_t k = 0; k <= n / 2; ++k) bins[k] *= scale;
  result.kept = std::move(bins);
}

Resampled resample_core(std::span<const float> samples, std::size_t frames, int channels, std::size_t n,
                        fft::DftRoute route, bool keep_spectra) {
  check_mode();
  if (channels < 1) throw ValueFailure("cannot resample a block of no channels");
  check_lengths(frames, n);
  const std::size_t c = static_cast<std::size_t>(channels);
  if (samples.size() / c < frames) throw ValueFailure("the block holds fewer samples than its frames need");
  if (n > std::vector<float>().max_size() / c) throw std::bad_alloc();
  Resampled result;
  if (n == frames && !keep_spectra) {
    result.samples.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * c));
    return result;
  }
  if (fftw_alone(frames, route) && fftw_alone(n, route)) {
    result.samples.resize(n * c);
    resample_each_channel(samples.data(), frames, c, n, result, keep_spectra);
    if (n == frames) std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * c), result.samples.begin());
    return result;
  }
  // Awkward lengths: all channels' spectra at once, two channels per complex
  // transform. Each channel's bins start on a 64-byte boundary, so one FFTW
  // plan serves all.
  const std::size_t dist = (std::max(frames, n) / 2 + 1 + 7) / 8 * 8;
  Buffer<cfloat> spectra(dist * c);
  std::vector<bool> finite(c);
  for (std::size_t ch = 0; ch < c; ++ch) finite[ch] = all_finite(samples.data() + ch, frames, c);
  half_spectra(samples.data(), frames, channels, finite, spectra.data(), dist, route);
  for (std::size_t ch = 0; ch < c; ++ch) reshape_spectrum(spectra.data() + ch * dist, frames, n);
  if (n == frames) {
    result.samples.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * c));
  } else {
    result.samples.resize(n * c);
    inverse_half_spectra(spectra.data(), dist, n, channels, finite, result.samples.data(), route, keep_spectra);
  }
  if (keep_spectra) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      PeakTracker peak;
      peak.add(result.samples.data() + ch, n, c);
      if (result.loudest < 0 || louder(peak, result.loudest_peak)) {
        result.loudest = static_cast<int>(ch);
        result.loudest_peak = peak;
      }
    }
    const std::size_t half = n / 2 + 1;
    const cfloat* bins = spectra.data() + static_cast<std::size_t>(result.loudest) * dist;
    result.kept = Buffer<cfloat>(half);
    std::copy(bins, bins + half, result.kept.data());
  }
  return result;
}

std::vector<float> resample_interleaved(std::span<const float> samples, std::size_t frames, int channels,
                                        std::size_t n, fft::DftRoute route) {
  return resample_core(samples, frames, channels, n, route, false).samples;
}



// The largest |value| (NaN if any is NaN) among the output samples
// factor*i + j, j = 1 .. factor-1, of the fourfold (factor-fold) oversampling
// of the m-sample real signal whose unnormalised inverse half spectrum,
// times `scale`, is `spectrum` (bins 0 .. m/2).
//
// Phase j is the m-point inverse transform of the spectrum delayed by
// j/factor of a sample: bin k times exp(2*pi*i*k*j/(factor*m)); the Nyquist
// bin of an even m, split between +m/2 and -m/2, becomes X[m/2]*cos(pi*j/factor).
double peak_between_samples(const cfloat* spectrum, std::size_t m, int factor, double scale, fft::DftRoute route) {
  const std::size_t half = m / 2 + 1;
  const std::uint64_t period = static_cast<std::uint64_t>(factor) * m;
  const fft::UnitRoots roots(period, +1);
  const bool even = m % 2 == 0;
  auto shifted = [&](std::size_t k, int j) -> cfloat {
    if (k == 0) return cfloat(spectrum[0].real(), 0.0f);
    if (even && 2 * k == m) {
      const double c = std::cos(3.141592653589793238462643383279502884 * j / factor);
      return cfloat(static_cast<float>(spectrum[k].real() * c), 0.0f);
    }
    // k <= m/2 and j < factor keep k*j below the period: no reduction needed.
    return times(spectrum[k], roots(static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(j)));
  };

  PeakTracker between;
  if (fftw_alone(m, route)) {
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
    Buffer<cfloat> in(m);
    AnyLengthDft dft(m, +1, route);
    for (int j = 1; j < factor; j += 2) {
      const bool pair = j + 1 < factor;
      for (std::size_t k = 0; k < half; ++k) {
        const cfloat a = shifted(k, j);
        const cfloat b = pair ? shifted(k, j + 1) : cfloat(0.0f, 0.0f);
        in[k] = a + times_i(b);
        if (k != 0 && 2 * k != m) in[m - k] = std::conj(a) + times_i(std::conj(b));
      }
      dft.execute_in_place(in.data(), pair ? fft::Symmetry::none : fft::Symmetry::real_output);
      const float* parts = reinterpret_cast<const float*>(in.data());
      between.add(parts, m, 2);
      if (pair) between.add(parts + 1, m, 2);
    }
  }
  return between.value(scale);
}

// Phase 0 (the samples themselves) and the phases between, combined.
double combined_peak(const PeakTracker& on_samples, double between) {
  if (on_samples.nan || std::isnan(between)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(between, on_samples.value(1.0));
}

void check_factor(int factor) {
  if (factor < 1) throw ValueFailure("the oversampling factor must be at least 1");
}

double peak_of_oversampling(std::span<const float> input, int factor, fft::DftRoute route) {
  check_mode();
  check_factor(factor);
  const std::size_t m = input.size();
  check_lengths(m, m);
  if (!all_finite(input.data(), m, 1)) return std::numeric_limits<double>::quiet_NaN();
  PeakTracker on_samples;  // phase 0 of the oversampling is the input itself
  on_samples.add(input.data(), m);
  if (factor == 1 || m == 1) return on_samples.value(1.0);

  const std::size_t half = m / 2 + 1;
  Buffer<cfloat> spectrum(half);
  half_spectra(input.data(), m, 1, {true}, spectrum.data(), half, route);
  return combined_peak(on_samples, peak_between_samples(spectrum.data(), m, factor, 1.0 / static_cast<double>(m), route));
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

struct ResampledBlock::Spectra {
  Buffer<cfloat> bins;  // the loudest channel's, 0 .. frames/2
  PeakTracker on_samples;
};

ResampledBlock::ResampledBlock() = default;
ResampledBlock::~ResampledBlock() = default;
ResampledBlock::ResampledBlock(ResampledBlock&&) noexcept = default;
ResampledBlock& ResampledBlock::operator=(ResampledBlock&&) noexcept = default;

void ResampledBlock::release_spectra() { spectra_.reset(); }

double ResampledBlock::loudest_oversampled_peak(int factor) const {
  check_mode();
  check_factor(factor);
  if (!spectra_) throw OtherFailure("the spectrum of the resampled block was released");
  const PeakTracker& on_samples = spectra_->on_samples;
  // NaN or infinity in the channel: its spectrum, and so every value
  // between the samples, is NaN.
  if (on_samples.nan || std::isinf(on_samples.peak)) return std::numeric_limits<double>::quiet_NaN();
  if (factor == 1 || frames_ == 1) return on_samples.value(1.0);
  return combined_peak(on_samples,
                       peak_between_samples(spectra_->bins.data(), frames_, factor, 1.0, fft::DftRoute::automatic));
}

ResampledBlock fourier_resample_block(std::span<const float> samples, std::size_t frames, int channels,
                                      std::size_t n) {
  Resampled r = resample_core(samples, frames, channels, n, fft::DftRoute::automatic, true);
  ResampledBlock block;
  block.frames_ = n;
  block.channels_ = channels;
  block.loudest_ = r.loudest;
  block.spectra_ = std::make_unique<ResampledBlock::Spectra>();
  block.spectra_->bins = std::move(r.kept);
  block.spectra_->on_samples = r.loudest_peak;
  block.samples = std::move(r.samples);
  return block;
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
