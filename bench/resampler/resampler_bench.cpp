// Times the resampler's smooth-grid route phase by phase, against resampling
// with exact-length FFTW transforms (single precision, FFTW_ESTIMATE), on the
// lengths real files have. One case per run, so that /usr/bin/time gives each
// its own peak memory (bench/resampler/run drives it).
//
//   resampler_bench grid FRAMES    a stereo block of FRAMES at 44.1 kHz to
//       48 kHz on grids: set-up, spreading and filtering, the output pass
//       (with the fourfold peaks between samples), each timed
//   resampler_bench fftw FRAMES    the same block resampled channel by channel
//       with one r2c and one c2r plan of the exact lengths: planning and
//       execution timed (no true peak: that would be 4x the c2r again)
#include <fftw3.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/grids/fourier_resampler.hpp"
#include "audio/grids/grid_loops.hpp"

using namespace tavrel::audio;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point& t) {
  const Clock::time_point now = Clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s grid|fftw FRAMES\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const std::size_t m = std::strtoull(argv[2], nullptr, 10);
  const std::size_t n = m * 48000 / 44100;
  std::vector<float> block(2 * m);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (float& v : block) v = dist(rng);

  Clock::time_point t = Clock::now();
  if (what == "grid") {
    std::printf("loops: %s\n", grid::level_name(grid::level()));
    GridResampling resampling(block, m, 2, {0, 1}, n);
    const double setup = seconds_since(t);
    resampling.spread_and_filter(false);
    const double filter = seconds_since(t);
    double sum = 0;
    resampling.stream_output(
        1 << 15, [&](const float* samples, std::size_t frames, const float*) { sum += samples[frames - 1]; }, 4);
    const double output = seconds_since(t);
    const double peak = resampling.peak_between_samples(0, 4);
    std::printf("set-up %.3f s, spread + filter %.3f s, output + peaks %.3f s (peak %.4f, check %.3g)\n", setup,
                filter, output, peak, sum);
  } else if (what == "fftw") {
    std::vector<float> channel(std::max(m, n));
    std::vector<std::complex<float>> bins(std::max(m, n) / 2 + 1);
    auto* c = reinterpret_cast<fftwf_complex*>(bins.data());
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(static_cast<int>(m), channel.data(), c, FFTW_ESTIMATE);
    fftwf_plan backward = fftwf_plan_dft_c2r_1d(static_cast<int>(n), c, channel.data(), FFTW_ESTIMATE);
    const double plan = seconds_since(t);
    for (int ch = 0; ch < 2; ++ch) {
      for (std::size_t i = 0; i < m; ++i) channel[i] = block[2 * i + static_cast<std::size_t>(ch)];
      fftwf_execute(forward);
      for (std::size_t k = m / 2 + 1; k <= n / 2; ++k) bins[k] = 0;
      fftwf_execute(backward);
    }
    const double run = seconds_since(t);
    std::printf("plan %.3f s, run %.3f s\n", plan, run);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(backward);
  } else {
    std::fprintf(stderr, "unknown case %s\n", what.c_str());
    return 2;
  }
  return 0;
}
