// Copies that reach their target through the true-peak limiter, made from
// real files and measured with the exact measurement: the peaks under the
// ceiling, the loudness on the target, every sample away from the peaks
// exactly the plain gain's, a gain that never jumps, dither after the
// limiter, files that clear the ceiling untouched by it, and a target out of
// reach kept aside after the last pass.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio_files.hpp"
#include "render/render_copy.hpp"
#include "test_support.hpp"

namespace tavrel::render {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_sound_file;

constexpr int RATE = 48000;
constexpr double SECONDS = 8.0;
// 5 ms bursts of 3 kHz, left first and the right 1 ms later and softer.
const std::vector<double> BURSTS = {1.0, 3.0, 5.0, 7.0};
constexpr double BURST_LENGTH = 0.005;
// Frames this long before a burst and after its end may be turned down: the
// look-ahead, and the release from about 7.5 dB down to nothing.
constexpr double BEFORE = 0.005;
constexpr double AFTER = 0.6;

// A quiet stereo tone with sparse loud bursts (-4.4 dBFS), -24.5 LUFS in
// all: at -16 LUFS their peaks would be 5.5 dB over a ceiling of -1 dBTP.
std::vector<float> tone_with_bursts() {
  const auto frames = static_cast<std::size_t>(SECONDS * RATE);
  std::vector<float> samples(2 * frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / RATE;
    double left = 0.05 * std::sin(2 * std::numbers::pi * 997 * t);
    double right = 0.04 * std::sin(2 * std::numbers::pi * 997 * t + 1.0);
    for (double at : BURSTS) {
      if (t >= at && t < at + BURST_LENGTH) left += 0.6 * std::sin(2 * std::numbers::pi * 3000 * (t - at));
      if (t >= at + 0.001 && t < at + 0.001 + BURST_LENGTH) {
        right += 0.45 * std::sin(2 * std::numbers::pi * 3000 * (t - at));
      }
    }
    samples[2 * n] = static_cast<float>(left);
    samples[2 * n + 1] = static_cast<float>(right);
  }
  return samples;
}

bool near_a_burst(std::size_t frame) {
  const double t = static_cast<double>(frame) / RATE;
  return std::any_of(BURSTS.begin(), BURSTS.end(),
                     [&](double at) { return t >= at - BEFORE && t <= at + 0.001 + BURST_LENGTH + AFTER; });
}

struct Samples {
  SF_INFO info{};
  std::vector<double> values;  // as libsndfile reads them, integer full scale at 1.0
};

Samples read_samples(const fs::path& path) {
  Samples file;
  SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &file.info);
  if (handle == nullptr) {
    ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
    return file;
  }
  file.values.resize(static_cast<std::size_t>(file.info.frames * file.info.channels));
  EXPECT_EQ(sf_readf_double(handle, file.values.data(), file.info.frames), file.info.frames);
  sf_close(handle);
  return file;
}

class LimitedCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { audio::load_audio_processor_module(); }

  RenderResult render(const std::string& source, const RenderProgress& progress = {}) {
    return render_copy(options, source, output.path(), processor, {}, progress);
  }

  // The copy's landing: every channel's exact true peak at or under the
  // ceiling, the loudness within 0.1 LU of the target.
  void expect_landed(const RenderResult& result) {
    ASSERT_TRUE(result.ok()) << result.failure->message;
    ASSERT_TRUE(result.plan->limited);
    EXPECT_FALSE(result.plan->ceiling_limited);
    EXPECT_EQ(result.plan->planned_lufs, options.target_lufs);
    ASSERT_TRUE(result.limiter);
    EXPECT_GE(result.limiter->passes, 1);
    EXPECT_LE(result.limiter->passes, kLimiterPasses);
    ASSERT_EQ(result.after->channel_true_peaks.size(), 2u);
    for (const auto& peak : result.after->channel_true_peaks) {
      ASSERT_TRUE(peak);
      EXPECT_LE(*peak, options.ceiling_dbtp + kCeilingTolerance);
    }
    EXPECT_NEAR(result.after->lufs, options.target_lufs, kLimitedLoudnessTolerance);
  }

  RenderOptions options{.target_lufs = -16.0, .ceiling_dbtp = -1.0, .limit = true};
  audio::AudioProcessor processor;
  TempFolder sources;
  TempFolder output;
};

TEST_F(LimitedCopyTest, SparsePeaksAreHeldAndEverythingElseIsThePlainGain) {
  struct Case {
    const char* name;
    int format;
    double steps;  // full scale in steps; 0 for floating point
  };
  const Case cases[] = {
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
      {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0x1p23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = sources.file(c.name);
    write_sound_file(source, tone_with_bursts(), 2, RATE, c.format);
    std::vector<std::pair<RenderStage, double>> stages;
    const RenderResult result =
        render(source, [&](RenderStage stage, double fraction) { stages.emplace_back(stage, fraction); });
    expect_landed(result);
    EXPECT_GT(*result.before->true_peak + result.plan->gain_db, options.ceiling_dbtp + 5.0);
    EXPECT_GT(result.limiter->largest_reduction_db, 5.0);
    EXPECT_TRUE(result.notes.back().starts_with("the limiter turned the loudest moments down by up to "))
        << result.notes.back();

    // Every pass is written and then measured, each from the start.
    std::size_t writings = 0, measurings = 0;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      ASSERT_GE(stages[i].second, 0.0);
      ASSERT_LE(stages[i].second, 1.0);
      if (stages[i].first == RenderStage::writing && stages[i].second == 0.0) ++writings;
      if (stages[i].first == RenderStage::measuring_copy) ++measurings;
    }
    EXPECT_EQ(stages.front().first, RenderStage::measuring_source);
    EXPECT_EQ(stages.back().first, RenderStage::measuring_copy);
    EXPECT_EQ(writings, static_cast<std::size_t>(result.limiter->passes));
    EXPECT_EQ(measurings, static_cast<std::size_t>(result.limiter->passes));

    const Samples in = read_samples(source);
    const Samples out = read_samples(result.output);
    ASSERT_EQ(out.info.format, c.format);
    ASSERT_EQ(in.values.size(), out.values.size());
    const double gain = std::pow(10.0, result.limiter->gain_db / 20.0);
    std::size_t unchanged = 0;
    double largest_reduction = 0.0;
    for (std::size_t frame = 0; frame < in.values.size() / 2; ++frame) {
      for (std::size_t i = 2 * frame; i < 2 * frame + 2; ++i) {
        const double plain = c.steps == 0 ? static_cast<float>(in.values[i] * gain)
                                          : std::nearbyint(in.values[i] * gain * c.steps) / c.steps;
        if (!near_a_burst(frame)) {
          ASSERT_EQ(out.values[i], plain) << "frame " << frame;
          ++unchanged;
        } else if (std::fabs(plain) > 0.05) {
          largest_reduction = std::max(largest_reduction, 20 * std::log10(plain / out.values[i]));
        }
      }
    }
    EXPECT_GT(unchanged, in.values.size() * 2 / 3);
    EXPECT_NEAR(largest_reduction, result.limiter->largest_reduction_db, 0.5);
  }
}

TEST_F(LimitedCopyTest, TheGainMovesWithoutClicks) {
  const std::string source = sources.file("bursts.wav");
  write_sound_file(source, tone_with_bursts(), 2, RATE);
  const RenderResult result = render(source);
  expect_landed(result);
  const Samples in = read_samples(source);
  const Samples out = read_samples(result.output);
  const double gain = std::pow(10.0, result.limiter->gain_db / 20.0);
  // The gain the limiter applied, read where the signal is large enough to
  // show it; both channels see the same one.
  double largest_step = 0.0, previous = 0.0;
  bool have_previous = false;
  for (std::size_t frame = 0; frame < in.values.size() / 2; ++frame) {
    const double left = in.values[2 * frame] * gain, right = in.values[2 * frame + 1] * gain;
    if (std::fabs(left) < 0.05 || std::fabs(right) < 0.05) {
      have_previous = false;
      continue;
    }
    const double applied = 20 * std::log10(out.values[2 * frame] / left);
    ASSERT_NEAR(applied, 20 * std::log10(out.values[2 * frame + 1] / right), 1e-4) << "frame " << frame;
    if (have_previous) largest_step = std::max(largest_step, std::fabs(applied - previous));
    previous = applied;
    have_previous = true;
  }
  // The reduction ramps in over the 1.5 ms look-ahead (72 frames).
  const double bound = result.limiter->largest_reduction_db / 72.0;
  EXPECT_GT(largest_step, bound / 4);
  EXPECT_LE(largest_step, bound * 1.05 + 1e-5) << largest_step;
}

TEST_F(LimitedCopyTest, SixteenBitCopiesAreDitheredAfterTheLimiter) {
  const std::string source = sources.file("pcm16.wav");
  write_sound_file(source, tone_with_bursts(), 2, RATE, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const RenderResult result = render(source);
  expect_landed(result);
  EXPECT_TRUE(result.dithered);
  // Away from the peaks the error against the exact gain is the TPDF
  // dither's with the rounding's: mean 0, variance 1/4 of a step squared.
  const Samples in = read_samples(source);
  const Samples out = read_samples(result.output);
  const double gain = std::pow(10.0, result.limiter->gain_db / 20.0);
  double sum = 0.0, squares = 0.0, worst = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < in.values.size(); ++i) {
    if (near_a_burst(i / 2)) continue;
    const double error = (out.values[i] - in.values[i] * gain) * 32768.0;
    sum += error;
    squares += error * error;
    worst = std::max(worst, std::fabs(error));
    ++count;
  }
  const double mean = sum / static_cast<double>(count);
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(squares / static_cast<double>(count) - mean * mean, 0.25, 0.015);
  EXPECT_LE(worst, 1.5);
}

TEST_F(LimitedCopyTest, FilesThatClearTheCeilingAreThePlainGainCopy) {
  // A tone whose peaks stay under the ceiling at the full gain: with the
  // limiter asked for or not, the same samples.
  struct Case {
    const char* name;
    int format;
  };
  const Case cases[] = {
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = sources.file(c.name);
    write_sound_file(source, testing::sine(997, RATE, 3 * RATE, {0.1, 0.05}), 2, RATE, c.format);
    TempFolder plain_folder;
    options.limit = false;
    const RenderResult plain = render_copy(options, source, plain_folder.path(), processor);
    options.limit = true;
    const RenderResult limited = render(source);
    ASSERT_TRUE(plain.ok()) << plain.failure->message;
    ASSERT_TRUE(limited.ok()) << limited.failure->message;
    EXPECT_FALSE(limited.plan->limited);
    EXPECT_FALSE(limited.limiter);
    EXPECT_EQ(limited.plan->gain_db, plain.plan->gain_db);
    EXPECT_EQ(read_samples(limited.output).values, read_samples(plain.output).values);
  }
}

TEST_F(LimitedCopyTest, ATargetOutOfReachIsKeptAsideAfterTheLastPass) {
  // A steady tone cannot be made 3 LU louder than a ceiling 1 dB under full
  // scale allows: every pass lands short, and the last is kept for the user.
  const std::string source = sources.file("steady.wav");
  write_sound_file(source, testing::sine(997, RATE, 3 * RATE, {0.5, 0.5}), 2, RATE);
  options.target_lufs = 0.0;
  const RenderResult result = render(source);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, RenderFailureKind::missed_plan);
  ASSERT_TRUE(result.limiter);
  EXPECT_EQ(result.limiter->passes, kLimiterPasses);
  EXPECT_EQ(result.output, output.path() / "steady.wav.failed-check");
  EXPECT_TRUE(fs::exists(result.output));
  EXPECT_NE(result.failure->message.find("after 4 passes of the limiter"), std::string::npos)
      << result.failure->message;
  EXPECT_NE(result.failure->message.find("against the planned 0.00 LUFS"), std::string::npos)
      << result.failure->message;
  EXPECT_LE(*result.after->true_peak, options.ceiling_dbtp + kCeilingTolerance);
}

}  // namespace
}  // namespace tavrel::render
