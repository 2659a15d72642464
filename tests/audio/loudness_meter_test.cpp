// The loudness meter against libebur128, the reference implementation of
// the same measurement, on signals that exercise both gates: every channel
// count, usual and odd rates, lengths that end inside a gating block, and
// the same audio fed whole or in uneven pieces.
#include "audio/loudness_meter.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

// Noise in bursts of different levels, so that some blocks fall below the
// absolute gate and others below the relative one.
AudioBlock bursts(std::size_t frames, int channels, int rate, unsigned seed) {
  AudioBlock block;
  block.frames = frames;
  block.channels = channels;
  block.sample_rate = rate;
  block.samples.resize(frames * static_cast<std::size_t>(channels));
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float levels[] = {0.3f, 0.0f, 0.02f, 0.0001f, 0.5f, 0.05f};
  const std::size_t burst = static_cast<std::size_t>(rate) * 7 / 10;
  for (std::size_t f = 0; f < frames; ++f) {
    const float level = levels[(f / burst) % 6];
    for (int c = 0; c < channels; ++c) {
      block.samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          level * (c + 1) / channels * noise(rng);
    }
  }
  return block;
}

double reference_loudness(const AudioBlock& block) {
  static const int layouts[7][6] = {
      {},
      {EBUR128_LEFT},
      {EBUR128_LEFT, EBUR128_RIGHT},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
      {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
  };
  ebur128_state* state = ebur128_init(static_cast<unsigned>(block.channels),
                                      static_cast<unsigned long>(block.sample_rate), EBUR128_MODE_I);
  for (int c = 0; c < block.channels; ++c) {
    ebur128_set_channel(state, static_cast<unsigned>(c), layouts[block.channels][c]);
  }
  ebur128_add_frames_float(state, block.samples.data(), block.frames);
  double loudness = 0;
  ebur128_loudness_global(state, &loudness);
  ebur128_destroy(&state);
  return loudness;
}

TEST(LoudnessMeter, AgreesWithTheReferenceImplementation) {
  unsigned seed = 1;
  for (int rate : {48000, 44100, 96000, 22050, 11025, 8000, 192000}) {
    for (int channels = 1; channels <= LoudnessMeter::kMaxChannels; ++channels) {
      // Ends inside a 100 ms step and inside a gating block.
      const std::size_t frames = static_cast<std::size_t>(rate) * 9 + static_cast<std::size_t>(rate) / 7 + 3;
      const AudioBlock block = bursts(frames, channels, rate, seed++);
      const double ours = LoudnessMeter(rate).integrated_loudness(block);
      const double reference = reference_loudness(block);
      ASSERT_TRUE(std::isfinite(reference));
      EXPECT_NEAR(ours, reference, 1e-9) << channels << " channels at " << rate << " Hz";
    }
  }
}

TEST(LoudnessMeter, PiecesOfAnySizeGiveTheWholeBlocksValue) {
  const AudioBlock block = bursts(48000 * 5 + 1234, 2, 48000, 7);
  const double whole = LoudnessMeter(48000).integrated_loudness(block);
  LoudnessMeter::Measurement measurement = LoudnessMeter(48000).start(2);
  std::mt19937 rng(3);
  std::size_t frame = 0;
  while (frame < block.frames) {
    const std::size_t count = std::min<std::size_t>(block.frames - frame, rng() % 9000);
    measurement.add(block.samples.data() + 2 * frame, count);
    frame += count;
  }
  EXPECT_DOUBLE_EQ(measurement.integrated_loudness(), whole);
}

TEST(LoudnessMeter, NothingMeasurableGivesMinusInfinity) {
  // Silence, a signal below the absolute gate, and less than one block.
  AudioBlock silence = bursts(48000 * 2, 2, 48000, 1);
  std::fill(silence.samples.begin(), silence.samples.end(), 0.0f);
  EXPECT_EQ(LoudnessMeter(48000).integrated_loudness(silence), -std::numeric_limits<double>::infinity());
  AudioBlock quiet = silence;
  for (float& v : quiet.samples) v = 1e-5f;
  EXPECT_EQ(LoudnessMeter(48000).integrated_loudness(quiet), -std::numeric_limits<double>::infinity());
  AudioBlock short_block = bursts(48000 * 39 / 100, 1, 48000, 2);
  EXPECT_EQ(LoudnessMeter(48000).integrated_loudness(short_block), -std::numeric_limits<double>::infinity());
}

TEST(LoudnessMeter, RefusesRatesAndChannelCountsItCannotWeigh) {
  EXPECT_THROW(LoudnessMeter(15), ValueFailure);
  EXPECT_THROW(LoudnessMeter(2822401), ValueFailure);
  EXPECT_THROW(LoudnessMeter(48000).start(0), ValueFailure);
  EXPECT_THROW(LoudnessMeter(48000).start(7), ValueFailure);
}

}  // namespace
}  // namespace tavrel::audio
