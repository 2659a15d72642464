// Times the loudness meter on a 4-minute stereo 48 kHz block: the
// integrated loudness alone, then the whole profile (loudness range, loudest
// windows, short-term series) from the same pass, and prints what the
// profile costs as a ratio of the two. The runs alternate, and the fastest
// of each kind counts, so that load from elsewhere weighs on neither.
//
//   meter_bench [SECONDS [ROUNDS]]   (240 s and 7 rounds when not given)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "audio/audio_block.hpp"
#include "audio/meters/loudness_meter.hpp"

using namespace tavrel::audio;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 240.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  constexpr int kRate = 48000;
  AudioBlock block;
  block.channels = 2;
  block.sample_rate = kRate;
  block.frames = static_cast<std::size_t>(seconds * kRate);
  block.samples.resize(2 * block.frames);
  // Noise whose level wanders every half second, as programme does.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> level(-40.0f, -10.0f);
  float gain = 0.0f;
  for (std::size_t f = 0; f < block.frames; ++f) {
    if (f % (kRate / 2) == 0) gain = std::pow(10.0f, level(rng) / 20.0f);
    block.samples[2 * f] = gain * noise(rng);
    block.samples[2 * f + 1] = gain * noise(rng);
  }

  const LoudnessMeter meter(kRate);
  double integrated_best = 1e30, profile_best = 1e30;
  LoudnessProfile profile{};
  double integrated = 0.0;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point t = Clock::now();
    integrated = meter.integrated_loudness(block);
    integrated_best = std::min(integrated_best, std::chrono::duration<double>(Clock::now() - t).count());
    t = Clock::now();
    profile = meter.loudness_profile(block);
    profile_best = std::min(profile_best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::printf("%.0f s stereo at %d Hz, fastest of %d rounds\n", seconds, kRate, rounds);
  std::printf("integrated only  %8.2f ms  (%.2f LUFS)\n", integrated_best * 1e3, integrated);
  std::printf("profile          %8.2f ms  (%.2f LUFS, LRA %.2f LU, max M %.2f, max S %.2f, %zu series values)\n",
              profile_best * 1e3, profile.integrated, profile.loudness_range.value_or(NAN),
              profile.max_momentary.value_or(NAN), profile.max_short_term.value_or(NAN), profile.short_term.size());
  std::printf("ratio            %8.3f\n", profile_best / integrated_best);
  return 0;
}
