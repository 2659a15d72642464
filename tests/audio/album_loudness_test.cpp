// An album's loudness gates the blocks of all its tracks together: against
// libebur128's loudness of several states taken as one, against the tracks
// joined end to end, and with a silent track among them.
#include "audio/meters/album_loudness.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/meters/loudness_meter.hpp"

namespace tavrel::audio {
namespace {

constexpr int kRate = 48000;

// Stereo noise at `level` (RMS of each channel), or a 1 kHz tone when asked.
AudioBlock track(double seconds, double level, unsigned seed, bool tone = false) {
  AudioBlock block;
  block.channels = 2;
  block.sample_rate = kRate;
  block.frames = static_cast<std::size_t>(seconds * kRate);
  block.samples.resize(block.frames * 2);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t f = 0; f < block.frames; ++f) {
    const double phase = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / kRate;
    for (int c = 0; c < 2; ++c) {
      block.samples[f * 2 + static_cast<std::size_t>(c)] =
          static_cast<float>(tone ? level * std::sqrt(2.0) * std::sin(phase) : level * noise(rng));
    }
  }
  return block;
}

MeasurementResult measured(const AudioBlock& block, double peak) {
  const LoudnessProfile profile = LoudnessMeter(kRate).loudness_profile(block);
  MeasurementResult result;
  result.lufs = profile.integrated;
  result.true_peak = peak;
  result.gating_blocks = profile.gating_blocks;
  return result;
}

ebur128_state* reference(const AudioBlock& block) {
  ebur128_state* state = ebur128_init(2, kRate, EBUR128_MODE_I);
  ebur128_add_frames_float(state, block.samples.data(), block.frames);
  return state;
}

double level_for(double lufs, const AudioBlock& unit) {
  // Scales a track measured at unit level to `lufs`.
  const double at_unit = LoudnessMeter(kRate).integrated_loudness(unit);
  return std::pow(10.0, (lufs - at_unit) / 20.0);
}

TEST(AlbumLoudness, GatesTheBlocksOfAllTracksTogetherNotTheMeanOfTheTracks) {
  struct Case {
    const char* name;
    double first_lufs, first_seconds, second_lufs, second_seconds;
    bool tone;
  };
  const Case cases[] = {
      {"tones at -20 and -30, equal lengths", -20, 60, -30, 60, true},
      {"noise at -20 and -30, the quiet one twice as long", -20, 30, -30, 60, false},
      {"noise at -14 and -40: the quiet track falls under the relative gate", -14, 40, -40, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double unit1 = level_for(c.first_lufs, track(5, 1.0, 1, c.tone));
    const double unit2 = level_for(c.second_lufs, track(5, 1.0, 2, c.tone));
    const AudioBlock first = track(c.first_seconds, unit1, 1, c.tone);
    const AudioBlock second = track(c.second_seconds, unit2, 2, c.tone);
    const MeasurementResult a = measured(first, -3.0);
    const MeasurementResult b = measured(second, -1.5);
    EXPECT_NEAR(a.lufs, c.first_lufs, 0.05);
    EXPECT_NEAR(b.lufs, c.second_lufs, 0.05);

    const MeasurementResult* tracks[] = {&a, &b};
    const AlbumLoudness album = album_loudness(tracks);

    ebur128_state* states[] = {reference(first), reference(second)};
    double expected = 0;
    ASSERT_EQ(ebur128_loudness_global_multiple(states, 2, &expected), EBUR128_SUCCESS);
    for (ebur128_state* state : states) ebur128_destroy(&state);
    EXPECT_NEAR(album.integrated, expected, 0.01);
    EXPECT_GT(std::abs(album.integrated - (a.lufs + b.lufs) / 2), 0.5) << "the mean of the tracks";
    EXPECT_EQ(album.true_peak, -1.5);
  }
}

TEST(AlbumLoudness, SilentTrackAddsNothing) {
  const AudioBlock loud = track(20, 0.05, 3);
  const AudioBlock silent = track(20, 0.0, 4);
  const MeasurementResult a = measured(loud, -6.0);
  MeasurementResult quiet = measured(silent, 0.0);
  quiet.true_peak.reset();
  EXPECT_TRUE(quiet.gating_blocks.empty());
  const MeasurementResult* tracks[] = {&a, &quiet};
  const AlbumLoudness album = album_loudness(tracks);
  EXPECT_DOUBLE_EQ(album.integrated, a.lufs);
  EXPECT_EQ(album.true_peak, -6.0);

  const MeasurementResult* only_silence[] = {&quiet};
  EXPECT_TRUE(std::isinf(album_loudness(only_silence).integrated));
  EXPECT_FALSE(album_loudness(only_silence).true_peak);
}

TEST(AlbumLoudness, EqualsTheTracksJoinedEndToEnd) {
  // Tracks of whole 100 ms steps at one level: the blocks that span a
  // joint in the joined programme are like the others, so the two agree.
  const AudioBlock first = track(47.3, 0.03, 5);
  const AudioBlock second = track(61.8, 0.03, 6);
  const AudioBlock third = track(12.5, 0.03, 7);
  AudioBlock joined;
  joined.channels = 2;
  joined.sample_rate = kRate;
  for (const AudioBlock* part : {&first, &second, &third}) {
    joined.samples.insert(joined.samples.end(), part->samples.begin(), part->samples.end());
    joined.frames += part->frames;
  }
  const MeasurementResult a = measured(first, -9.0), b = measured(second, -8.0), c = measured(third, -7.0);
  const MeasurementResult* tracks[] = {&a, &b, &c};
  EXPECT_NEAR(album_loudness(tracks).integrated, LoudnessMeter(kRate).integrated_loudness(joined), 0.01);
}

}  // namespace
}  // namespace tavrel::audio
