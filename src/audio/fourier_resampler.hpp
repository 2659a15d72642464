// The Fourier-method resampler: the M input samples are one period of a
// periodic signal; the output is the N-sample signal with the same spectrum,
// truncated or zero-padded (the Nyquist bin of an even length split or
// gathered), scaled by 1/M, so amplitudes are kept.
//
// Any M >= 1 and N >= 1, prime lengths included: lengths with only prime
// factors up to 1000 go to FFTW, others to Rader's or Bluestein's algorithm
// or one Cooley-Tukey step around their large prime (fft_any_length.hpp), a
// few times faster than FFTW alone there. Single precision, with twiddles and
// chirps from double-precision roots of unity; agrees with the definition to
// a few parts in 10^7 of the signal's scale.
//
// Safe to call from several threads at once on separate signals (FFTW's
// planner is serialised inside). Failures: ValueFailure for an empty signal,
// a target of 0 samples or a block shorter than its frames; OtherFailure when
// FFTW cannot plan; std::bad_alloc when memory runs out (also for sizes no
// memory could hold).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tavrel::audio {

// False when the build lacks the resampler (TAVREL_RESAMPLER=OFF), or a test
// seam says so. Callers then go on without it.
bool resampler_available();

// `input` resampled to exactly `n` samples; n == input.size() gives the
// input itself. Throws a Failure or std::bad_alloc.
std::vector<float> fourier_resample(std::span<const float> input, std::size_t n);

// Resamples every channel of an interleaved block of `frames` x `channels`
// to `n` frames, interleaved; equal to calling fourier_resample per channel
// (to float rounding; a channel holding NaN or infinity spoils only itself).
// Awkward lengths put two channels into one complex transform.
std::vector<float> fourier_resample_interleaved(std::span<const float> samples,
                                                std::size_t frames, int channels,
                                                std::size_t n);

// The largest absolute value of fourier_resample(input, factor * M), NaN when
// any value is NaN (as every value is when the input holds NaN or
// infinity), computed without holding factor * M samples: output sample
// factor*m + j is the M-point inverse transform of the spectrum delayed by
// j/factor of a sample, and phase 0 is the input itself. Peak memory about
// 2.5 x M floats (FFTW) or 4 x M (other routes). ValueFailure for factor < 1.
// Throws a Failure or std::bad_alloc.
double oversampled_peak(std::span<const float> input, int factor);

// A block resampled to a new length together with what its true peak needs:
// the spectrum, at the new length, of its loudest channel (the channel with
// the largest absolute sample, a NaN counting as larger than any number, the
// lowest index among equals), which the resampling computed anyway. The
// oversampled peak of that channel then costs only the inverse transforms,
// not the forward transform that oversampled_peak would do again; on
// awkward lengths that is the most expensive step of a measurement.
//
// Holds, besides `samples`, one channel's spectrum (as much memory as one
// channel of samples) until release_spectra() or destruction. `samples` may
// be moved out; the peak stays available. Safe to read from several threads
// at once.
class ResampledBlock {
 public:
  ResampledBlock();
  ~ResampledBlock();
  ResampledBlock(ResampledBlock&&) noexcept;
  ResampledBlock& operator=(ResampledBlock&&) noexcept;

  std::vector<float> samples;  // frames() x channels(), interleaved

  std::size_t frames() const { return frames_; }
  int channels() const { return channels_; }
  int loudest_channel() const { return loudest_; }

  // Equals oversampled_peak(channel loudest_channel() of samples, factor) to
  // float rounding (the spectrum is that of the unrounded output); NaN when
  // that channel holds NaN or infinity. Throws ValueFailure for a factor
  // below 1, OtherFailure after release_spectra(), std::bad_alloc.
  double loudest_oversampled_peak(int factor) const;

  void release_spectra();

  struct Spectra;

 private:
  friend ResampledBlock fourier_resample_block(std::span<const float>, std::size_t, int, std::size_t);
  std::size_t frames_ = 0;
  int channels_ = 0;
  int loudest_ = 0;
  std::unique_ptr<Spectra> spectra_;
};

// fourier_resample_interleaved, keeping the loudest channel's spectrum for
// the true peak (n == frames gives the input and the spectrum of its own
// loudest channel). Throws a Failure or std::bad_alloc.
ResampledBlock fourier_resample_block(std::span<const float> samples, std::size_t frames, int channels,
                                      std::size_t n);

// Test seam: how the resampler behaves from now on, process-wide.
enum class ResamplerMode {
  normal,        // as built
  missing,       // resampler_available() is false
  failing,       // every call throws OtherFailure("resampler failed for testing")
  out_of_memory  // every call throws std::bad_alloc
};
void set_resampler_mode_for_testing(ResamplerMode mode);

}  // namespace tavrel::audio
