// Times the resampler's transform routes against FFTW alone on realistic,
// awkward lengths. One case per run, so that /usr/bin/time -v gives each its
// own peak memory (bench/resampler/run drives it).
//
//   resampler_bench dft LENGTH ROUTE             one forward complex transform
//   resampler_bench measure FRAMES RATE ROUTE    a stereo block of FRAMES at RATE:
//       resampled to 48000 Hz, then the 4x oversampled peak of one channel
// ROUTE: auto | fftw | bluestein, and for measure also shared (fourier_resample_block)
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/fft_any_length.hpp"
#include "audio/fourier_resampler.hpp"
#include "audio/fourier_routes.hpp"

using namespace tavrel::audio;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static fft::DftRoute parse_route(const char* s) {
  if (std::strcmp(s, "fftw") == 0) return fft::DftRoute::fftw;
  if (std::strcmp(s, "bluestein") == 0) return fft::DftRoute::bluestein;
  return fft::DftRoute::automatic;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s dft LENGTH ROUTE | measure FRAMES RATE ROUTE\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  if (what == "dft") {
    const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
    const fft::DftRoute route = parse_route(argv[3]);
    fft::Buffer<fft::cfloat> in(n), out(n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    for (std::uint64_t i = 0; i < n; ++i) in[i] = fft::cfloat(d(rng), d(rng));
    auto t0 = Clock::now();
    fft::AnyLengthDft dft(n, -1, route);
    const double plan = seconds_since(t0);
    auto t1 = Clock::now();
    dft.execute(in.data(), out.data());
    const double run = seconds_since(t1);
    std::printf("dft %llu %s: prepare %.3f s, transform %.3f s\n", static_cast<unsigned long long>(n),
                dft.describe().c_str(), plan, run);
    return 0;
  }
  if (what == "measure" && argc >= 5) {
    const std::size_t frames = std::strtoull(argv[2], nullptr, 10);
    const long rate = std::strtol(argv[3], nullptr, 10);
    const fft::DftRoute route = parse_route(argv[4]);
    const std::size_t target = static_cast<std::size_t>(static_cast<double>(frames * 48000ULL) / static_cast<double>(rate));
    // Music-like test signal: a few partials plus noise, the channels differing.
    std::vector<float> block(frames * 2);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(rate);
      block[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 441.0 * t) + 0.2 * std::sin(2 * M_PI * 3150.7 * t)) + noise(rng);
      block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 997.0 * t + 1.0)) + noise(rng);
    }
    const std::clock_t c0 = std::clock();
    auto t0 = Clock::now();
    double resample = 0, peak_time = 0, peak = 0;
    if (std::strcmp(argv[4], "shared") == 0) {
      // The measurement's shape: resample keeping the spectra, then the
      // loudest channel's peak from its kept spectrum.
      ResampledBlock resampled = fourier_resample_block(block, frames, 2, target);
      resample = seconds_since(t0);
      std::vector<float>().swap(block);
      auto t1 = Clock::now();
      peak = resampled.loudest_oversampled_peak(4);
      peak_time = seconds_since(t1);
    } else {
      std::vector<float> out;
      if (route == fft::DftRoute::automatic) {
        out = fourier_resample_interleaved(block, frames, 2, target);
      } else {
        // The fixed-route entry is per channel; time both channels.
        std::vector<float> left(frames), right(frames);
        for (std::size_t i = 0; i < frames; ++i) {
          left[i] = block[2 * i];
          right[i] = block[2 * i + 1];
        }
        std::vector<float>().swap(block);
        std::vector<float> l = detail::fourier_resample_by(left, target, route);
        std::vector<float> r = detail::fourier_resample_by(right, target, route);
        out.resize(2 * target);
        for (std::size_t i = 0; i < target; ++i) {
          out[2 * i] = l[i];
          out[2 * i + 1] = r[i];
        }
      }
      resample = seconds_since(t0);
      std::vector<float>().swap(block);
      std::vector<float> channel(target);
      for (std::size_t i = 0; i < target; ++i) channel[i] = out[2 * i];
      auto t1 = Clock::now();
      peak = route == fft::DftRoute::automatic ? oversampled_peak(channel, 4)
                                               : detail::oversampled_peak_by(channel, 4, route);
      peak_time = seconds_since(t1);
    }
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("measure %zu frames at %ld Hz -> %zu, %s: resample %.3f s, true peak %.3f s (%.6f dBTP), "
                "total %.3f s wall, %.3f s cpu\n",
                frames, rate, target, argv[4], resample, peak_time, 20 * std::log10(peak), resample + peak_time, cpu);
    return 0;
  }
  std::fprintf(stderr, "unknown case\n");
  return 2;
}
