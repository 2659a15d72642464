// The resampler with its transform route fixed, for tests and benchmarks that
// compare the fast routes for awkward lengths against FFTW alone. Same
// contracts as fourier_resample and oversampled_peak in fourier_resampler.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audio/fft_any_length.hpp"

namespace tavrel::audio::detail {

std::vector<float> fourier_resample_by(std::span<const float> input, std::size_t n, fft::DftRoute route);

double oversampled_peak_by(std::span<const float> input, int factor, fft::DftRoute route);

}  // namespace tavrel::audio::detail
