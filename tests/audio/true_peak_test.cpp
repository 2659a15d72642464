// True peak: which channel is oversampled, what the oversampling catches, and
// how a missing or failing resampler is handled.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/grids/fourier_resampler.hpp"
#include "audio/test_seams.hpp"
#include "audio_files.hpp"
#include "test_support.hpp"

namespace tavrel::audio {
namespace {

using testing::ConsoleCapture;

AudioBlock block_of(std::vector<float> samples, int channels, int rate = 48000) {
  AudioBlock block;
  block.frames = samples.size() / static_cast<std::size_t>(channels);
  block.channels = channels;
  block.sample_rate = rate;
  block.samples.assign(samples.begin(), samples.end());
  return block;
}

// A sine at a quarter of the rate with phase 45 degrees: every sample is
// +-0.7071 while the waveform reaches `amplitude` between them.
std::vector<float> quarter_rate_sine(std::size_t frames, double amplitude = 1.0) {
  std::vector<float> samples(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    samples[n] = static_cast<float>(amplitude * std::sin(std::numbers::pi / 2 * static_cast<double>(n) +
                                                         std::numbers::pi / 4));
  }
  return samples;
}

std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < left.size(); ++i) {
    samples.push_back(left[i]);
    samples.push_back(right[i]);
  }
  return samples;
}

double db(double amplitude) { return 20 * std::log10(amplitude); }

class TruePeakTest : public ::testing::Test {
 protected:
  void TearDown() override { set_resampler_mode_for_testing(ResamplerMode::normal); }

  // The true peak of `block`, checking that nothing was printed.
  std::optional<double> quiet_true_peak(const AudioBlock& block) {
    ConsoleCapture console;
    std::optional<double> level = processor.calculate_true_peak(block, block.sample_rate);
    EXPECT_TRUE(console.lines().empty()) << console.lines().front();
    return level;
  }

  AudioProcessor processor;
};

TEST_F(TruePeakTest, LevelsOfTypicalBlocks) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> sine = quarter_rate_sine(64);
  std::vector<float> constant_08(64, 0.8f);
  struct Case {
    const char* what;
    AudioBlock block;
    std::optional<double> level;
  } cases[] = {
      {"digital silence", block_of(std::vector<float>(480, 0.0f), 2), std::nullopt},
      {"one frame of -0.5", block_of({-0.5f}, 1), db(0.5)},
      {"a constant above full scale", block_of(std::vector<float>(16, 1.5f), 1), db(1.5)},
      {"quarter-rate sine at 45 degrees reaches full scale between samples",
       block_of(sine, 1), 0.0},
      {"the same sine at 44100 Hz: the rate does not matter", block_of(sine, 1, 44100), 0.0},
      // The right channel has the higher sample peak (0.8 > 0.7071) and is
      // the one oversampled; the left channel's overshoot to 1.0 is not seen.
      {"loudest channel by sample peak", block_of(interleave(sine, constant_08), 2), db(0.8)},
      {"NaN in the quieter channel", block_of({0.5f, 0.1f, 0.5f, nan}, 2), std::nullopt},
      {"NaN in a loud channel", block_of({nan, 0.9f, 0.1f, 0.9f}, 2), std::nullopt},
      {"infinity", block_of({0.5f, inf, 0.1f, 0.2f}, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<double> level = quiet_true_peak(c.block);
    ASSERT_EQ(level.has_value(), c.level.has_value()) << c.what;
    if (level) {
      EXPECT_NEAR(*level, *c.level, 0.005) << c.what;
    }
  }
}

TEST_F(TruePeakTest, EqualSamplePeaksOversampleTheLowestChannel) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  // Both channels peak at 0.7071 on their samples; only the sine swings to
  // 1.0 between them. Whichever stands first is oversampled.
  std::vector<float> sine = quarter_rate_sine(32);
  std::vector<float> flat(sine.size());
  for (std::size_t i = 0; i < sine.size(); ++i) flat[i] = std::fabs(sine[i]);
  EXPECT_NEAR(*quiet_true_peak(block_of(interleave(sine, flat), 2)), 0.0, 0.005);
  EXPECT_NEAR(*quiet_true_peak(block_of(interleave(flat, sine), 2)), db(std::sqrt(0.5)), 0.005);
}

TEST_F(TruePeakTest, PeakBetweenTheLastAndFirstFrameCounts) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  // Two neighbouring samples of 0.9 overshoot between them. The block is
  // periodic to the oversampling, so the pair split across the end and the
  // start gives the same overshoot as the pair in the middle.
  std::vector<float> middle(16, 0.0f);
  middle[7] = middle[8] = 0.9f;
  std::vector<float> wrapped(16, 0.0f);
  wrapped[0] = wrapped[15] = 0.9f;
  std::optional<double> inside = quiet_true_peak(block_of(middle, 1));
  std::optional<double> across = quiet_true_peak(block_of(wrapped, 1));
  ASSERT_TRUE(inside && across);
  EXPECT_GT(*inside, db(0.9) + 0.1);
  EXPECT_NEAR(*across, *inside, 1e-4);
}

TEST_F(TruePeakTest, WithoutTheResamplerTheSamplePeakStandsInSilently) {
  set_resampler_mode_for_testing(ResamplerMode::missing);
  std::optional<double> level = quiet_true_peak(block_of(quarter_rate_sine(64), 1));
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, -3.0103, 0.001);
  EXPECT_EQ(quiet_true_peak(block_of(std::vector<float>(8, 0.0f), 1)), std::nullopt);
}

TEST_F(TruePeakTest, OversamplingFailureIsReportedAndTheSamplePeakStandsIn) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  struct Case {
    ResamplerMode mode;
    const char* line;
  } cases[] = {
      {ResamplerMode::failing, "Oversampling error: resampler failed for testing"},
      {ResamplerMode::out_of_memory, "Oversampling error: out of memory"},
  };
  for (const auto& c : cases) {
    set_resampler_mode_for_testing(c.mode);
    ConsoleCapture console;
    AudioBlock block = block_of(quarter_rate_sine(64), 1);
    std::optional<double> level = processor.calculate_true_peak(block, 48000);
    ASSERT_TRUE(level) << c.line;
    EXPECT_NEAR(*level, -3.0103, 0.001);
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(TruePeakTest, MalformedBlockIsReportedAndGivesNone) {
  ConsoleCapture console;
  AudioBlock empty = block_of({}, 1);
  EXPECT_EQ(processor.calculate_true_peak(empty, 48000), std::nullopt);
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_TRUE(console.lines()[0].starts_with("Error calculating true peak: "));
}

}  // namespace
}  // namespace tavrel::audio
