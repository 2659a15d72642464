// The Fourier-method resampler: the M input samples are one period of a
// periodic signal; the output is the N-sample signal with the same spectrum,
// truncated or zero-padded (the Nyquist bin of an even length split or
// gathered), scaled by 1/M, so amplitudes are kept.
//
// Any M >= 1 and N >= 1, prime lengths included. Safe to call from several
// threads at once on separate signals.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrel::audio {

// False when the build lacks the resampler (TAVREL_RESAMPLER=OFF), or a test
// seam says so. Callers then go on without it.
bool resampler_available();

// `input` resampled to exactly `n` samples. Throws a Failure or std::bad_alloc.
std::vector<float> fourier_resample(std::span<const float> input, std::size_t n);

// Resamples every channel of an interleaved block of `frames` x `channels`
// to `n` frames, interleaved; equal to calling fourier_resample per channel.
std::vector<float> fourier_resample_interleaved(std::span<const float> samples,
                                                std::size_t frames, int channels,
                                                std::size_t n);

// The largest absolute value of fourier_resample(input, factor * M), NaN when
// any value is NaN, computed without holding factor * M samples.
// Throws a Failure or std::bad_alloc.
double oversampled_peak(std::span<const float> input, int factor);

// Test seam: how the resampler behaves from now on, process-wide.
enum class ResamplerMode {
  normal,        // as built
  missing,       // resampler_available() is false
  failing,       // every call throws OtherFailure("resampler failed for testing")
  out_of_memory  // every call throws std::bad_alloc
};
void set_resampler_mode_for_testing(ResamplerMode mode);

}  // namespace tavrel::audio
