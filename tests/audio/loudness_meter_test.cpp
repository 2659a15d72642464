// The loudness meter against libebur128, the reference implementation of
// the same measurement, on signals that exercise both gates: every channel
// count, usual and odd rates, lengths that end inside a gating block, and
// the same audio fed whole or in uneven pieces. The profile (loudness
// range, loudest windows, short-term series) against libebur128 too, and
// against the test signals of EBU Tech 3341 and Tech 3342 made here from
// their descriptions.
#include "audio/meters/loudness_meter.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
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

ebur128_state* reference_state(const AudioBlock& block, int mode) {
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
                                      static_cast<unsigned long>(block.sample_rate), mode);
  for (int c = 0; c < block.channels; ++c) {
    ebur128_set_channel(state, static_cast<unsigned>(c), layouts[block.channels][c]);
  }
  return state;
}

double reference_loudness(const AudioBlock& block) {
  ebur128_state* state = reference_state(block, EBUR128_MODE_I);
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
  const LoudnessProfile whole_profile = LoudnessMeter(48000).loudness_profile(block);
  LoudnessMeter::Measurement measurement = LoudnessMeter(48000).start(2);
  std::mt19937 rng(3);
  std::size_t frame = 0;
  while (frame < block.frames) {
    const std::size_t count = std::min<std::size_t>(block.frames - frame, rng() % 9000);
    measurement.add(block.samples.data() + 2 * frame, count);
    frame += count;
  }
  EXPECT_DOUBLE_EQ(measurement.integrated_loudness(), whole);
  const LoudnessProfile pieces = measurement.profile();
  EXPECT_EQ(pieces.integrated, whole);
  EXPECT_EQ(whole_profile.integrated, whole);
  EXPECT_EQ(pieces.loudness_range, whole_profile.loudness_range);
  EXPECT_EQ(pieces.max_momentary, whole_profile.max_momentary);
  EXPECT_EQ(pieces.max_short_term, whole_profile.max_short_term);
  EXPECT_EQ(pieces.short_term_step, whole_profile.short_term_step);
  EXPECT_EQ(pieces.short_term, whole_profile.short_term);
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

// A programme of parts, each a level held for some seconds (or moving
// steadily, in dB, to another): the same 1 kHz sine on every channel (its
// peak at the level, in dBFS, as EBU Tech 3341 and 3342 give their
// signals), or noise on every channel, independent, of that RMS. A level of
// -infinity is silence.
enum class Sound { kSine, kNoise };
constexpr double kSilence = -std::numeric_limits<double>::infinity();
struct Part {
  double seconds;
  double level;
  double to_level = std::numeric_limits<double>::quiet_NaN();  // the level held when NaN
};
AudioBlock programme(Sound sound, const std::vector<Part>& parts, int channels, int rate,
                     std::size_t extra_frames = 0, unsigned seed = 1) {
  AudioBlock block;
  block.channels = channels;
  block.sample_rate = rate;
  for (const Part& part : parts) block.frames += static_cast<std::size_t>(std::lround(part.seconds * rate));
  block.frames += extra_frames;
  block.samples.resize(block.frames * static_cast<std::size_t>(channels));
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::size_t frame = 0;
  for (std::size_t p = 0; p <= parts.size(); ++p) {
    const Part part = p < parts.size() ? parts[p] : Part{0.0, kSilence};
    const std::size_t begin = frame;
    const std::size_t end =
        p < parts.size() ? frame + static_cast<std::size_t>(std::lround(part.seconds * rate)) : block.frames;
    const double held = std::pow(10.0, part.level / 20.0);
    for (; frame < end; ++frame) {
      const double gain =
          std::isnan(part.to_level)
              ? held
              : std::pow(10.0, (part.level + (part.to_level - part.level) * static_cast<double>(frame - begin) /
                                                 (part.seconds * rate)) /
                                   20.0);
      const double sine = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(frame) / rate);
      for (int c = 0; c < channels; ++c) {
        block.samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            static_cast<float>(gain * (sound == Sound::kSine ? sine : noise(rng)));
      }
    }
  }
  return block;
}

// A reading, or none below the absolute gate (as the profile gives it).
std::optional<double> gated(double loudness) {
  return loudness >= -70.0 ? std::optional<double>(loudness) : std::nullopt;
}

// What libebur128 says of a block fed to it in 100 ms pieces, so that its
// momentary and short-term readings after each piece are the windows the
// meter steps through. Its loudness range takes a 3 s window every second.
struct Reference {
  double loudness_range = 0.0;  // 0 when nothing passes its gates
  std::optional<double> max_momentary, max_short_term;
  std::vector<double> short_term;  // the 3 s window ending at each whole second from 3 s
};

Reference reference_profile(const AudioBlock& block) {
  ebur128_state* state =
      reference_state(block, EBUR128_MODE_I | EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_LRA);
  const auto step = static_cast<std::size_t>((block.sample_rate + 5) / 10);
  const auto channels = static_cast<std::size_t>(block.channels);
  Reference reference;
  double loudest_momentary = kSilence, loudest_short_term = kSilence;
  std::size_t steps = 0;
  for (std::size_t frame = 0; frame < block.frames; frame += step) {
    const std::size_t count = std::min(step, block.frames - frame);
    ebur128_add_frames_float(state, block.samples.data() + frame * channels, count);
    if (count < step) break;
    ++steps;
    double loudness = 0.0;
    if (steps >= 4) {
      ebur128_loudness_momentary(state, &loudness);
      loudest_momentary = std::max(loudest_momentary, loudness);
    }
    if (steps >= 30) {
      ebur128_loudness_shortterm(state, &loudness);
      loudest_short_term = std::max(loudest_short_term, loudness);
      if (steps % 10 == 0) reference.short_term.push_back(loudness);
    }
  }
  if (steps >= 4) reference.max_momentary = gated(loudest_momentary);
  if (steps >= 30) reference.max_short_term = gated(loudest_short_term);
  ebur128_loudness_range(state, &reference.loudness_range);
  ebur128_destroy(&state);
  return reference;
}

void expect_near(const std::optional<double>& ours, const std::optional<double>& expected, double tolerance,
                 const char* what) {
  ASSERT_EQ(ours.has_value(), expected.has_value()) << what;
  if (ours) {
    EXPECT_NEAR(*ours, *expected, tolerance) << what;
  }
}

TEST(LoudnessProfile, AgreesWithTheReferenceImplementation) {
  // libebur128 takes a 3 s window every second for its loudness range, the
  // meter every 100 ms: where the level moves, the two sets of windows, and
  // their percentiles, differ a little. These programmes hold their levels
  // long enough for the percentiles to fall on plateaus in both, or move
  // slowly enough for a second's windows to differ little: a steady fade
  // spreads its short-term values evenly, so that its range is that of the
  // 10th and 95th percentiles themselves.
  const std::vector<Part> moving_noise = {{12, -20}, {10, -30}, {14, -25}, {16, -34}, {12, -18}, {11, -24}};
  const std::vector<Part> fade = {{4, -45}, {120, -45, -20}, {4, -20}};
  const std::vector<Part> quiet_tail = {{12, -23}, {9, -30}, {15, -27}, {14, -75}, {8, -17}};
  const std::vector<Part> tones = {{7.5, -12}, {11, -28}, {4.2, kSilence}, {9.3, -21}, {12, -35}};
  struct Case {
    Sound sound;
    const std::vector<Part>* parts;
    int channels;
    int rate;
    std::size_t extra_frames;  // past the parts: awkward lengths
  } cases[] = {
      {Sound::kNoise, &moving_noise, 2, 48000, 1234},  {Sound::kNoise, &moving_noise, 1, 44100, 4409},
      {Sound::kNoise, &moving_noise, 6, 44100, 17},    {Sound::kNoise, &quiet_tail, 2, 44100, 2205},
      {Sound::kNoise, &quiet_tail, 6, 48000, 4799},    {Sound::kSine, &tones, 2, 48000, 0},
      {Sound::kSine, &tones, 1, 44100, 333},           {Sound::kSine, &quiet_tail, 6, 44100, 1},
      {Sound::kNoise, &fade, 1, 44100, 1000},          {Sound::kSine, &fade, 2, 48000, 0},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    const AudioBlock block = programme(c.sound, *c.parts, c.channels, c.rate, c.extra_frames, seed++);
    const LoudnessMeter meter(c.rate);
    const LoudnessProfile ours = meter.loudness_profile(block);
    const Reference reference = reference_profile(block);
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz, case " << seed - 1);
    EXPECT_EQ(ours.integrated, meter.integrated_loudness(block));
    ASSERT_TRUE(ours.loudness_range.has_value());
    EXPECT_NEAR(*ours.loudness_range, reference.loudness_range, 0.1);
    expect_near(ours.max_momentary, reference.max_momentary, 0.05, "max momentary");
    expect_near(ours.max_short_term, reference.max_short_term, 0.05, "max short-term");
    // Every whole 3 s window of the series is libebur128's reading.
    for (std::size_t i = 0; i < reference.short_term.size(); ++i) {
      expect_near(ours.short_term.at(i + 2), gated(reference.short_term[i]), 1e-6, "short-term series");
    }
  }
}

// EBU Tech 3342's test signals 1 to 4: 20 s of a stereo 1 kHz sine at each
// level in turn, and the loudness range each must read, within 1 LU.
TEST(LoudnessProfile, ReadsTheTech3342Signals) {
  struct Case {
    std::vector<double> levels;
    double range;
  } cases[] = {
      {{-20, -30}, 10}, {{-20, -15}, 5}, {{-40, -20}, 20}, {{-50, -35, -20, -35, -50}, 15},
  };
  for (int rate : {48000, 44100}) {
    for (const Case& c : cases) {
      std::vector<Part> parts;
      for (double level : c.levels) parts.push_back({20, level});
      const LoudnessProfile profile =
          LoudnessMeter(rate).loudness_profile(programme(Sound::kSine, parts, 2, rate));
      ASSERT_TRUE(profile.loudness_range.has_value());
      EXPECT_NEAR(*profile.loudness_range, c.range, 1.0) << c.levels.size() << " levels at " << rate << " Hz";
      EXPECT_NEAR(*profile.max_short_term, *std::max_element(c.levels.begin(), c.levels.end()), 0.1);
    }
  }
}

// A 1 kHz burst inside silence, starting on a 100 ms step: a burst of 400 ms
// fills one momentary window exactly, a burst of 3 s one short-term window.
// A stereo sine reads its peak level in LUFS, a mono one 3.01 LU less
// (ITU-R BS.1770's calibration: one channel of a full-scale 997 Hz sine is
// -3.01 LUFS); a window that the burst fills in part reads less by the
// ratio of the lengths.
TEST(LoudnessProfile, LoudestWindowsReadABurstsLevel) {
  struct Case {
    int rate;
    int channels;
    double seconds;
    double level;  // dBFS peak
  } cases[] = {
      {48000, 2, 0.4, -23}, {44100, 2, 0.4, -10}, {48000, 1, 0.4, -30},
      {48000, 2, 3.0, -23}, {44100, 1, 3.0, -15}, {44100, 6, 3.0, -40},
  };
  for (const Case& c : cases) {
    const AudioBlock block =
        programme(Sound::kSine, {{1.0, kSilence}, {c.seconds, c.level}, {3.5, kSilence}}, c.channels, c.rate);
    const LoudnessProfile profile = LoudnessMeter(c.rate).loudness_profile(block);
    // L, R and C weigh 1, Ls and Rs 1.41, the LFE nothing.
    const double weights = c.channels == 6 ? 3.0 + 2 * 1.41 : c.channels;
    const double loudness = c.level + 10.0 * std::log10(weights / 2.0);
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.level << " dBFS, " << c.channels << " channels");
    ASSERT_TRUE(profile.max_momentary && profile.max_short_term);
    EXPECT_NEAR(*profile.max_momentary, loudness, 0.1);
    EXPECT_NEAR(*profile.max_short_term, loudness + 10.0 * std::log10(c.seconds / 3.0), 0.1);
  }
}

// Windows that do not fit in the audio, silence, and audio below the
// absolute gate give none; what is there agrees with libebur128, whose
// loudness range is 0 when nothing passes.
TEST(LoudnessProfile, NothingToMeasureGivesNone) {
  struct Case {
    double seconds;
    double level;
    bool momentary;
    bool short_term;
  } cases[] = {
      {0.05, -20, false, false}, {0.39, -20, false, false}, {0.4, -20, true, false}, {2.95, -20, true, false},
      {3.0, -20, true, true},    {4.55, -20, true, true},   {10, kSilence, false, false}, {10, -85, false, false},
  };
  for (const Case& c : cases) {
    const AudioBlock block = programme(Sound::kNoise, {{c.seconds, c.level}}, 2, 48000);
    const LoudnessProfile profile = LoudnessMeter(48000).loudness_profile(block);
    const Reference reference = reference_profile(block);
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.level << " dBFS");
    EXPECT_EQ(profile.max_momentary.has_value(), c.momentary);
    EXPECT_EQ(profile.max_short_term.has_value(), c.short_term);
    EXPECT_EQ(profile.loudness_range.has_value(), c.short_term);
    expect_near(profile.max_momentary, reference.max_momentary, 0.05, "max momentary");
    expect_near(profile.max_short_term, reference.max_short_term, 0.05, "max short-term");
    EXPECT_NEAR(profile.loudness_range.value_or(0.0), reference.loudness_range, 0.1);
    if (!c.momentary) {
      EXPECT_EQ(profile.integrated, -std::numeric_limits<double>::infinity());
    }
    // One value a second, the last for what remains; none where nothing is measured.
    EXPECT_EQ(profile.short_term.size(), static_cast<std::size_t>(std::ceil(std::floor(c.seconds * 10 + 1e-9) / 10)));
    for (const std::optional<double>& value : profile.short_term) EXPECT_EQ(value.has_value(), c.level > -70);
  }
}

// The series over 10.5 s: a tone for 5 s, silence for 4 s, the tone again
// for 1.5 s. Value i is the 3 s window ending at i + 1 s, or what there is
// of it at the start; the last ends where the audio does.
TEST(LoudnessProfile, ShortTermSeriesFollowsTheProgramme) {
  const AudioBlock block = programme(Sound::kSine, {{5, -20}, {4, kSilence}, {1.5, -20}}, 2, 48000);
  const LoudnessProfile profile = LoudnessMeter(48000).loudness_profile(block);
  const auto part = [](double seconds, double of) { return -20.0 + 10.0 * std::log10(seconds / of); };
  const std::optional<double> expected[] = {
      -20.0,        -20.0, -20.0, -20.0, -20.0, part(2, 3), part(1, 3), std::nullopt, std::nullopt,
      part(1, 3), part(1.5, 3),
  };
  EXPECT_EQ(profile.short_term_step, 1.0);
  ASSERT_EQ(profile.short_term.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    expect_near(profile.short_term[i], expected[i], 0.02, "short-term series");
  }
}

// The series' step and length as a file grows, fed at a low rate so that
// three hours pass quickly: 1 s up to 3,000 s, then the fewest whole
// seconds that keep to 3,000 values. A tone opens the file; the rest is
// silence.
TEST(LoudnessProfile, ShortTermSeriesStaysWithin3000Values) {
  constexpr int kRate = 8000;
  const AudioBlock opening = programme(Sound::kSine, {{2.0, -20}}, 1, kRate);
  LoudnessMeter::Measurement measurement = LoudnessMeter(kRate).start(1);
  measurement.add(opening.samples.data(), opening.frames);
  const std::vector<float> silence(kRate / 10, 0.0f);
  std::size_t tenths = 20;
  struct Case {
    std::size_t tenths;
    double step;
    std::size_t values;
  } cases[] = {
      {100, 1, 10},         {29999, 1, 3000},     {30000, 1, 3000},   {30001, 2, 1501},
      {60000, 2, 3000},     {60001, 3, 2001},     {108000, 4, 2700},
  };
  for (const Case& c : cases) {
    for (; tenths < c.tenths; ++tenths) measurement.add(silence.data(), silence.size());
    const LoudnessProfile profile = measurement.profile();
    SCOPED_TRACE(testing::Message() << c.tenths / 10.0 << " s");
    EXPECT_EQ(profile.short_term_step, c.step);
    ASSERT_EQ(profile.short_term.size(), c.values);
    // The first value: the window [max(0, step - 3), step) holds this much
    // of the tone's 2 s. No window ending after 5 s holds any.
    const double tone = std::min(2.0, c.step) - std::max(0.0, c.step - 3.0);
    ASSERT_TRUE(profile.short_term[0].has_value());
    EXPECT_NEAR(*profile.short_term[0], -23.01 + 10.0 * std::log10(tone / std::min(c.step, 3.0)), 0.05);
    for (std::size_t i = 0; i < profile.short_term.size(); ++i) {
      ASSERT_EQ(profile.short_term[i].has_value(), (i + 1) * c.step < 5.0) << i;
    }
  }
}

}  // namespace
}  // namespace tavrel::audio
