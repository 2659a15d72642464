// calculate_lufs: the measurement of whole files, its lines on the console
// and its fallbacks, checked against signals of known loudness.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/grids/fourier_resampler.hpp"
#include "audio/memory_budget.hpp"
#include "audio/test_seams.hpp"
#include "audio_files.hpp"
#include "test_support.hpp"

namespace tavrel::audio {
namespace {

using testing::ConsoleCapture;
using testing::decibels_to_amplitude;
using testing::TempFolder;
using testing::sine;
using testing::write_sound_file;

class LoudnessTest : public ::testing::Test {
 protected:
  void SetUp() override { load_audio_processor_module(); }
  void TearDown() override { set_resampler_mode_for_testing(ResamplerMode::normal); }

  TempFolder folder;
  AudioProcessor processor;
};

// A 1 kHz stereo tone in segments of (seconds, level in dBFS), as the EBU's
// loudness test signals are defined.
std::vector<float> stereo_tone_segments(const std::vector<std::pair<double, double>>& segments) {
  std::vector<float> samples;
  std::size_t start = 0;
  for (auto [seconds, level] : segments) {
    auto frames = static_cast<std::size_t>(std::lround(seconds * 48000));
    double amplitude = decibels_to_amplitude(level);
    for (std::size_t f = 0; f < frames; ++f) {
      float value = static_cast<float>(
          amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(start + f) / 48000));
      samples.push_back(value);
      samples.push_back(value);
    }
    start += frames;
  }
  return samples;
}

TEST_F(LoudnessTest, EbuLoudnessTestSignals) {
  const double l = decibels_to_amplitude(-28), c = decibels_to_amplitude(-24),
               s = decibels_to_amplitude(-30), lfe = decibels_to_amplitude(-10);
  struct Case {
    const char* what;
    std::vector<float> samples;
    int channels;
    double lufs;
  } cases[] = {
      {"1: stereo 1 kHz at -23 dBFS", stereo_tone_segments({{20, -23}}), 2, -23.0},
      {"2: stereo 1 kHz at -33 dBFS", stereo_tone_segments({{20, -33}}), 2, -33.0},
      {"3: -36/-23/-36 dBFS, relative gate",
       stereo_tone_segments({{10, -36}, {60, -23}, {10, -36}}), 2, -23.0},
      {"4: -72/-36/-23/-36/-72 dBFS, both gates",
       stereo_tone_segments({{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}), 2, -23.0},
      {"5: -26/-20/-26 dBFS", stereo_tone_segments({{20, -26}, {20.1, -20}, {20, -26}}), 2, -23.0},
      {"6: five channels L R C Ls Rs", sine(1000, 48000, 20 * 48000, {l, l, c, s, s}), 5, -23.0},
      // A loud LFE channel counts for nothing.
      {"6 as 5.1: L R C LFE Ls Rs", sine(1000, 48000, 20 * 48000, {l, l, c, lfe, s, s}), 6, -23.0},
  };
  for (const auto& t : cases) {
    std::string path = folder.file("ebu.wav");
    write_sound_file(path, t.samples, t.channels, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    std::optional<MeasurementResult> result = processor.calculate_lufs(path);
    ASSERT_TRUE(result) << t.what;
    EXPECT_NEAR(result->lufs, t.lufs, 0.1) << t.what;
  }
}

TEST_F(LoudnessTest, FullScaleSineReadsByTheStandardsOffsets) {
  // 997 Hz for two whole seconds: a whole number of periods.
  struct Case {
    const char* what;
    std::vector<double> amplitudes;
    int rate;
    double lufs;
  } cases[] = {
      {"mono at 48 kHz", {1.0}, 48000, -3.01},
      {"stereo at 48 kHz", {1.0, 1.0}, 48000, 0.0},
      {"stereo at 44.1 kHz, resampled", {1.0, 1.0}, 44100, 0.0},
      {"mono at 96 kHz, resampled", {1.0}, 96000, -3.01},
  };
  for (const auto& t : cases) {
    std::string path = folder.file("sine.wav");
    write_sound_file(path, sine(997, t.rate, 2 * static_cast<std::size_t>(t.rate), t.amplitudes),
                     static_cast<int>(t.amplitudes.size()), t.rate);
    ConsoleCapture console;
    std::optional<MeasurementResult> result = processor.calculate_lufs(path);
    ASSERT_TRUE(result) << t.what;
    EXPECT_NEAR(result->lufs, t.lufs, 0.02) << t.what;
    ASSERT_TRUE(result->true_peak) << t.what;
    EXPECT_NEAR(*result->true_peak, 0.0, 0.02) << t.what;
    EXPECT_TRUE(console.lines().empty()) << t.what;
  }
}

TEST(ResampledFrameCount, ProductExactQuotientTruncated) {
  struct Case {
    std::size_t frames;
    int rate;
    std::size_t expected;
  } cases[] = {
      {1000, 44100, 1088},             // 1088.43...
      {1, 96000, 0},                   // 0.5
      {44100, 44100, 48000},
      {10584001, 44100, 11520001},     // 11520001.088...
      {147, 44100, 160},               // exact
      {7, 8000, 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resampled_frame_count(c.frames, c.rate, 48000), c.expected)
        << c.frames << " at " << c.rate;
  }
}

TEST(MeasurementWorkingBytes, AboutThreeDecodedBlocksWhateverTheLength) {
  // The decoded block, grids of twice the shorter length for each pair of
  // channels and for a lone one, the meter's pieces.
  struct Case {
    std::size_t frames;
    int channels, rate;
  } cases[] = {{10584001, 2, 44100}, {10584000, 2, 44100}, {11520013, 2, 48000},
               {158760013, 2, 44100}, {10584029, 6, 44100}, {10584029, 1, 44100}};
  for (const auto& c : cases) {
    const double block = static_cast<double>(c.frames) * c.channels * sizeof(float);
    const double bytes = static_cast<double>(measurement_working_bytes(c.frames, c.channels, c.rate));
    const double ratio = bytes / block;
    // A lone channel has a real grid of its own, as large as a pair's share.
    const double grids = 2.0;
    EXPECT_GT(ratio, 1.0 + grids) << c.frames << " x " << c.channels << " at " << c.rate;
    EXPECT_LT(ratio, 1.0 + grids * 1.04 + 0.05) << c.frames << " x " << c.channels << " at " << c.rate;
  }
}

TEST_F(LoudnessTest, FailuresGiveOneLineAndNoResult) {
  std::string missing = folder.file("missing.wav");
  std::string dangling = folder.file("dangling.wav");
  std::filesystem::create_symlink(folder.file("nowhere.wav"), dangling);
  std::string text = folder.file("notes.txt");
  std::ofstream(text) << "not audio";
  std::string empty = folder.file("empty.wav");
  write_sound_file(empty, {}, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::string silence = folder.file("silence.wav");
  write_sound_file(silence, std::vector<float>(96000, 0.0f), 1, 48000);
  std::string too_short = folder.file("short.wav");
  write_sound_file(too_short, sine(1000, 48000, 4800, {0.5}), 1, 48000);
  std::string one_frame = folder.file("one-frame.wav");
  write_sound_file(one_frame, {0.5f}, 1, 96000);
  std::string eight = folder.file("eight.wav");
  write_sound_file(eight, sine(1000, 48000, 48000, std::vector<double>(8, 0.5)), 8, 48000);
  std::string folder_named_wav = folder.file("folder.wav");
  std::filesystem::create_directory(folder_named_wav);
  // Two kilobytes claiming 1 Hz would become 48 million frames at 48 kHz.
  std::string one_hertz = folder.file("one-hertz.wav");
  write_sound_file(one_hertz, std::vector<float>(1000, 0.5f), 1, 1);
  const std::string one_hertz_size = std::to_string(std::filesystem::file_size(one_hertz));

  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {missing, "File not found: " + missing},
      {dangling, "File not found: " + dangling},
      {text, "Value error processing " + text + ": Unsupported audio format: .txt"},
      {empty, "Invalid audio data in file: " + empty},
      // Silence and blocks too short to gate: the true peak prints nothing.
      {silence, "Invalid LUFS value calculated for " + silence},
      {too_short, "Invalid LUFS value calculated for " + too_short},
      // One frame at 96 kHz becomes no frames at 48 kHz: measured as it is.
      {one_frame, "Invalid LUFS value calculated for " + one_frame},
      {eight, "Value error processing " + eight +
                  ": Cannot measure loudness of 8 channels: the meter weights 1 to 6 channels (up "
                  "to L R C LFE Ls Rs)"},
      {one_hertz, "Value error processing " + one_hertz +
                      ": File refused: resampling its 1000 frames at 1 Hz to 48000 Hz would make "
                      "48000000 frames, out of all proportion to its size of " + one_hertz_size + " bytes"},
  };
  for (const auto& c : cases) {
    ConsoleCapture console;
    EXPECT_EQ(processor.calculate_lufs(c.path), std::nullopt) << c.path;
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(console.traces(), "") << c.path;
  }
}

TEST_F(LoudnessTest, OtherFailureAddsATraceOnTheTraceStream) {
  std::string junk = folder.file("junk.wav");
  std::ofstream(junk) << "RIFF but nothing else that a WAVE file needs";
  ConsoleCapture console;
  EXPECT_EQ(processor.calculate_lufs(junk), std::nullopt);
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_TRUE(console.lines()[0].starts_with("Error calculating LUFS for " + junk + ": "))
      << console.lines()[0];
  EXPECT_NE(console.traces().find("OtherFailure: "), std::string::npos) << console.traces();
}

TEST_F(LoudnessTest, UnreadableFileIsRefusedBeforeDecoding) {
  std::string locked = folder.file("locked.wav");
  write_sound_file(locked, sine(997, 48000, 48000, {0.5}), 1, 48000);
  ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
  // Root reads every file: measure as an ordinary user then, in a child.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  int lines[2];
  ASSERT_EQ(::pipe(lines), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(lines[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::FILE* out = ::fdopen(lines[1], "w");
    set_console_streams(out, out);
    bool measured = AudioProcessor().calculate_lufs(locked).has_value();
    std::fflush(out);
    ::_exit(measured ? 1 : 0);
  }
  ::close(lines[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(lines[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(lines[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges; 1: measured anyway";
  EXPECT_EQ(text, "File not readable: " + locked + "\n");
}

TEST_F(LoudnessTest, ResamplerFallbacks) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  std::string path = folder.file("tone-44k.wav");
  write_sound_file(path, sine(997, 44100, 88200, {1.0, 1.0}), 2, 44100);
  struct Case {
    ResamplerMode mode;
    std::vector<std::string> lines;
    double true_peak;
  } cases[] = {
      // Without a resampler the file is measured at its own rate and the
      // sample peak stands in, silently.
      {ResamplerMode::missing, {}, 0.0},
      // A failing resampler: the file is measured at its own rate; the
      // oversampling fails too and the sample peak stands in.
      {ResamplerMode::failing,
       {"Resampling error for " + path + ": resampler failed for testing",
        "Oversampling error: resampler failed for testing"},
       0.0},
      {ResamplerMode::out_of_memory,
       {"Resampling error for " + path + ": out of memory", "Oversampling error: out of memory"},
       0.0},
  };
  for (const auto& c : cases) {
    set_resampler_mode_for_testing(c.mode);
    ConsoleCapture console;
    std::optional<MeasurementResult> result = processor.calculate_lufs(path);
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->lufs, 0.0, 0.02);
    ASSERT_TRUE(result->true_peak);
    EXPECT_NEAR(*result->true_peak, c.true_peak, 0.02);
    EXPECT_EQ(console.lines(), c.lines);
  }
}

TEST_F(LoudnessTest, AProcessorMeasuresWithinTheBudgetItIsGiven) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  std::string path = folder.file("tone-44k.wav");
  const std::size_t frames = 88200;
  write_sound_file(path, sine(997, 44100, frames, {1.0, 1.0}), 2, 44100);
  const std::size_t whole = measurement_working_bytes(frames, 2, 44100);
  struct Case {
    std::size_t budget;
    bool measured;
    PeakKind kind;
    std::string first_line;  // how the console's first line starts
  } cases[] = {
      {whole, true, PeakKind::oversampled, ""},
      // Resampling does not fit: the file's own rate, its loudest channel
      // oversampled there.
      {whole / 2, true, PeakKind::oversampled, "Resampling error for " + path + ": needs "},
      // Nor does oversampling: the decoded block and its sample peak.
      {frames * 2 * sizeof(float) + 100000, true, PeakKind::sample, "Resampling error for " + path + ": needs "},
      {1000, false, PeakKind::oversampled,
       "Error calculating LUFS for " + path + ": File too long to measure in the available memory: needs "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    MemoryBudget budget(c.budget);
    const AudioProcessor own(budget);
    ConsoleCapture console;
    const Analysis analysis = own.analyse(path);
    ASSERT_EQ(analysis.result.has_value(), c.measured) << analysis.failure;
    if (c.measured) {
      EXPECT_NEAR(analysis.result->lufs, 0.0, 0.02);
      EXPECT_EQ(analysis.result->true_peak_kind, c.kind);
    }
    const std::vector<std::string> lines = console.lines();
    if (c.first_line.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.front().starts_with(c.first_line)) << lines.front();
    }
    EXPECT_EQ(budget.in_use(), 0u) << "the measurement gave its memory back";
  }
}

TEST_F(LoudnessTest, OversamplingFailureOnSilenceComesBeforeTheInvalidLine) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  set_resampler_mode_for_testing(ResamplerMode::out_of_memory);
  std::string silence = folder.file("silence.wav");
  write_sound_file(silence, std::vector<float>(96000, 0.0f), 2, 48000);
  ConsoleCapture console;
  EXPECT_EQ(processor.calculate_lufs(silence), std::nullopt);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"Oversampling error: out of memory",
                                                       "Invalid LUFS value calculated for " + silence}));
}

TEST_F(LoudnessTest, QuietTruePeakIsKeptBesideTheLoudness) {
  // Loud enough to gate, with a true peak of its own: both values arrive.
  std::string path = folder.file("half.wav");
  write_sound_file(path, sine(997, 48000, 96000, {0.5, 0.5}), 2, 48000);
  std::optional<MeasurementResult> result = processor.calculate_lufs(path);
  ASSERT_TRUE(result && result->true_peak);
  EXPECT_NEAR(result->lufs, -6.02, 0.02);
  EXPECT_NEAR(*result->true_peak, -6.02, 0.02);
}

}  // namespace
}  // namespace tavrel::audio

namespace tavrel::audio {
namespace {

TEST(Analysis, EveryChannelsTruePeakAndTheReasonForNoResult) {
  testing::TempFolder folder;
  AudioProcessor processor;
  // The loud channel second, so that its index matters; 48 kHz (measured at
  // its own rate) and 44.1 kHz (resampled) take different routes.
  for (int rate : {48000, 44100}) {
    const std::string path = folder.file("two-levels-" + std::to_string(rate) + ".wav");
    testing::write_sound_file(path, testing::sine(997, rate, static_cast<std::size_t>(rate) * 3 + 17, {0.25, 0.5}),
                              2, rate);
    Analysis analysis = processor.analyse(path);
    ASSERT_TRUE(analysis.result) << analysis.failure;
    const auto& peaks = analysis.result->channel_true_peaks;
    ASSERT_EQ(peaks.size(), 2u);
    ASSERT_TRUE(peaks[0] && peaks[1]);
    // The same signal at half the level: 6.02 dB apart, each at least its
    // sample peak (the block is periodic, so its abrupt end adds overshoot).
    EXPECT_NEAR(*peaks[1] - *peaks[0], 6.02, 0.01) << rate;
    EXPECT_GE(*peaks[1], -6.03) << rate;
    // The true peak is the loudest channel's, as the plain measurement gives it.
    EXPECT_EQ(analysis.result->true_peak, processor.calculate_lufs(path)->true_peak);
    EXPECT_EQ(analysis.result->true_peak, peaks[1]);
    EXPECT_EQ(analysis.failure, "");
  }
  ConsoleCapture console;
  Analysis missing = processor.analyse(folder.file("missing.wav"));
  EXPECT_FALSE(missing.result);
  EXPECT_EQ(missing.failure, "File not found: " + folder.file("missing.wav"));
  EXPECT_EQ(console.lines(), std::vector<std::string>{missing.failure});
}

TEST(Analysis, TruePeakPositionIsWhereTheHighestChannelPeaks) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  testing::TempFolder folder;
  AudioProcessor processor;
  // Over a quiet sine, a single-sample spike peaks on its sample; a pair of
  // equal samples overshoots halfway between them, past a larger spike's
  // level. 48 kHz files are measured at their own rate, 44.1 kHz ones
  // resampled (two channels share one grid, a third has its own).
  struct Event {
    int channel;
    std::size_t frame;  // the spike's, or the first of the pair's
    bool pair;
    float level;
  };
  struct Case {
    const char* name;
    int rate;
    int channels;
    std::vector<Event> events;
    double expected;  // seconds; negative: at the wrap, between the last sample and the first
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"spike", 48000, 1, {{0, 72000, false, 0.9f}}, 1.5, 0.0},
      {"pair beats a larger spike", 48000, 2, {{0, 48000, false, 0.8f}, {1, 96000, true, 0.75f}}, 96000.5 / 48000,
       1e-9},
      {"resampled pair beats a larger spike", 44100, 2, {{0, 44100, false, 0.8f}, {1, 88200, true, 0.75f}},
       88200.5 / 44100, 2e-4},
      {"resampled third channel", 44100, 3, {{2, 22050, true, 0.75f}}, 22050.5 / 44100, 2e-4},
      {"wrap-around", 48000, 1, {{0, 0, true, 0.9f}}, -1, 0.0},
      {"resampled wrap-around", 44100, 2, {{1, 0, true, 0.9f}}, -1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = static_cast<std::size_t>(c.rate) * 3 + 17;
    const auto width = static_cast<std::size_t>(c.channels);
    std::vector<float> samples = testing::sine(997, c.rate, frames, std::vector<double>(width, 0.1));
    for (const Event& e : c.events) {
      const auto channel = static_cast<std::size_t>(e.channel);
      // A pair at frame 0 is split across the end and the start.
      const std::size_t first = e.pair && e.frame == 0 ? frames - 1 : e.frame;
      samples[first * width + channel] = e.level;
      if (e.pair) samples[((first + 1) % frames) * width + channel] = e.level;
    }
    const std::string path = folder.file(std::string(c.name) + ".wav");
    testing::write_sound_file(path, samples, c.channels, c.rate);
    Analysis analysis = processor.analyse(path);
    ASSERT_TRUE(analysis.result) << analysis.failure;
    ASSERT_TRUE(analysis.result->true_peak_position);
    const double at = *analysis.result->true_peak_position;
    const double duration = static_cast<double>(frames) / c.rate;
    if (c.expected >= 0) {
      EXPECT_NEAR(at, c.expected, c.tolerance);
    } else {
      // Past the last sample (a resampled block may put it just before the
      // first output sample's neighbour instead): within a sample of an end.
      EXPECT_LT(std::min(at, duration - at), 1.0 / c.rate) << at;
      EXPECT_GE(at, 0.0);
      EXPECT_LE(at, duration);
    }
    // Whether it wraps is the measurement's own fact: at the file's own
    // rate the pair straddles the end and the start exactly.
    if (c.expected >= 0) EXPECT_FALSE(analysis.result->true_peak_wraps);
    if (c.expected < 0 && c.rate == 48000) EXPECT_TRUE(analysis.result->true_peak_wraps);
    EXPECT_EQ(analysis.result->true_peak_kind, PeakKind::oversampled);
  }
}

TEST(Analysis, ASteadyToneDoesNotWrapAndASamplePeakSaysSo) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  testing::TempFolder folder;
  AudioProcessor processor;
  // Whole periods of 1 kHz: the peak is on a crest or a trough (equal to a few parts in
  // a million, any may win), the first at 0.25 ms, close to the start but
  // not between the last sample and the first.
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    const std::string path = folder.file("steady-" + std::to_string(rate) + ".wav");
    testing::write_sound_file(path, testing::sine(1000, rate, static_cast<std::size_t>(rate) * 2, {0.5, 0.5}), 2,
                              rate);
    Analysis analysis = processor.analyse(path);
    ASSERT_TRUE(analysis.result) << analysis.failure;
    ASSERT_TRUE(analysis.result->true_peak_position);
    // Crests and troughs alike: every 0.5 ms.
    const double past_crest = std::fmod(*analysis.result->true_peak_position - 0.00025 + 0.00025, 0.0005) - 0.00025;
    EXPECT_NEAR(past_crest, 0.0, 0.5 / rate) << *analysis.result->true_peak_position;
    EXPECT_FALSE(analysis.result->true_peak_wraps);
    EXPECT_EQ(analysis.result->true_peak_kind, PeakKind::oversampled);
  }
  // Without oversampling the sample peak stands in, and the result says so.
  for (ResamplerMode mode : {ResamplerMode::missing, ResamplerMode::failing}) {
    set_resampler_mode_for_testing(mode);
    ConsoleCapture console;
    const std::string path = folder.file("steady-48000.wav");
    Analysis analysis = processor.analyse(path);
    std::optional<MeasurementResult> plain = processor.calculate_lufs(path);
    set_resampler_mode_for_testing(ResamplerMode::normal);
    ASSERT_TRUE(analysis.result && plain) << analysis.failure;
    EXPECT_EQ(analysis.result->true_peak_kind, PeakKind::sample);
    EXPECT_EQ(plain->true_peak_kind, PeakKind::sample);
    EXPECT_NEAR(*analysis.result->true_peak, -6.02, 0.01);
  }
}

}  // namespace
}  // namespace tavrel::audio

namespace tavrel::audio {
namespace {

// Wherever in a measurement the question is answered yes (while decoding,
// waiting for memory, spreading, transforming, interpolating or metering,
// on the grids or at the file's own rate), it stops and says so.
TEST(Analysis, AMeasurementAskedToStopAnywhereStopsAndSaysSo) {
  testing::TempFolder folder;
  AudioProcessor processor;
  load_audio_processor_module();
  struct Case {
    const char* name;
    int rate;
    ResamplerMode mode;
  } cases[] = {
      {"resampled", 44100, ResamplerMode::normal},
      {"at its own rate on grids", 48000, ResamplerMode::normal},
      {"at its own rate without grids", 44100, ResamplerMode::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(std::string(c.name) + ".wav");
    testing::write_sound_file(path, testing::sine(997, c.rate, static_cast<std::size_t>(c.rate) * 8 + 3, {0.5, 0.25}),
                              2, c.rate);
    set_resampler_mode_for_testing(c.mode);
    int asked = 0;
    ASSERT_TRUE(processor.analyse(path, Interruption([&] { return ++asked < 0; }, "never")).result);
    // Each step asks as it begins, and again as often as its work takes
    // time: a run may ask a few questions fewer than another, and only a
    // run that was never answered yes may end with a result.
    ASSERT_GT(asked, 4);
    for (int yes_at = 1; yes_at <= asked; ++yes_at) {
      int n = 0;
      ConsoleCapture console;
      Analysis stopped = processor.analyse(path, Interruption([&] { return ++n >= yes_at; }, "the client went away"));
      if (stopped.result) {
        EXPECT_LT(n, yes_at) << "answered yes at question " << yes_at << ", and it went on";
        continue;
      }
      EXPECT_EQ(stopped.failure, "Measuring " + path + " stopped: the client went away") << yes_at;
      EXPECT_EQ(console.lines(), std::vector<std::string>{stopped.failure});
    }
    set_resampler_mode_for_testing(ResamplerMode::normal);
  }
}

}  // namespace
}  // namespace tavrel::audio

namespace tavrel::audio {
namespace {

// Files are read piece by piece onto the grids when their header declares
// their length. One that brings fewer frames than it declares (a FLAC file
// cut short) is read again whole; one that does not know its length (a FLAC
// file written to a pipe, rebuilt here by clearing its length) is read whole
// at once: each is measured as a plain file holding the frames that arrive.
// Long enough for several pieces.
TEST(Analysis, AFileIsMeasuredAsTheFramesThatArrive) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  testing::TempFolder folder;
  AudioProcessor processor;
  for (int rate : {48000, 44100}) {
    for (bool cut : {true, false}) {
      SCOPED_TRACE(std::to_string(rate) + (cut ? " cut short" : " of no declared length"));
      const std::size_t frames = static_cast<std::size_t>(rate) * 30 + 7;
      std::vector<float> samples = testing::sine(997, rate, frames, {0.5, 0.25});
      const std::vector<float> second = testing::sine(3001, rate, frames, {0.3, 0.6});
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += second[i];
      const std::string flac = folder.file("take-" + std::to_string(rate) + (cut ? "-cut" : "-unknown") + ".flac");
      testing::write_sound_file(flac, samples, 2, rate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
      if (cut) {
        std::filesystem::resize_file(flac, std::filesystem::file_size(flac) * 6 / 10);
      } else {
        // STREAMINFO's total samples (36 bits from byte 21 of the file) set
        // to 0: unknown.
        std::fstream file(flac, std::ios::in | std::ios::out | std::ios::binary);
        char bytes[5];
        file.seekg(21);
        file.read(bytes, 5);
        bytes[0] = static_cast<char>(bytes[0] & 0xF0);
        std::fill(bytes + 1, bytes + 5, '\0');
        file.seekp(21);
        file.write(bytes, 5);
      }
      // What arrives, as a plain file.
      SF_INFO info{};
      SNDFILE* in = sf_open(flac.c_str(), SFM_READ, &info);
      ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
      std::vector<float> arrived(frames * 2);
      const auto got = static_cast<std::size_t>(sf_readf_float(in, arrived.data(), static_cast<sf_count_t>(frames)));
      sf_close(in);
      if (cut) ASSERT_LT(got, frames * 7 / 10);
      if (!cut) ASSERT_EQ(got, frames);
      arrived.resize(got * 2);
      const std::string plain = folder.file("plain.wav");
      testing::write_sound_file(plain, arrived, 2, rate);

      const Analysis expected = processor.analyse(plain);
      const Analysis measured = processor.analyse(flac);
      ASSERT_TRUE(expected.result && measured.result) << expected.failure << measured.failure;
      EXPECT_NEAR(measured.result->lufs, expected.result->lufs, 1e-4);
      ASSERT_TRUE(measured.result->true_peak && expected.result->true_peak);
      EXPECT_NEAR(*measured.result->true_peak, *expected.result->true_peak, 1e-4);
      ASSERT_EQ(measured.result->channel_true_peaks.size(), 2u);
      for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_NEAR(*measured.result->channel_true_peaks[c], *expected.result->channel_true_peaks[c], 1e-4);
      }
      EXPECT_EQ(measured.result->sample_peak, expected.result->sample_peak);
      EXPECT_EQ(measured.result->gating_blocks.size(), expected.result->gating_blocks.size());
    }
  }
}

TEST(Analysis, ACompressedFileIsMeasuredAsTheFramesFFmpegDelivers) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler";
  if (!testing::ffmpeg_program()) GTEST_SKIP() << "FFmpeg is not installed";
  load_audio_processor_module();
  testing::TempFolder folder;
  AudioProcessor processor;
  // FFmpeg's frames reach the grids piece by piece once it has delivered
  // them all; the same frames as a plain float WAV (read by libsndfile) are
  // the reference. One and three channels leave a grid half full, or a
  // second grid with one channel.
  struct Case {
    const char* name;
    int channels;
    int rate;
    const char* codec;
  } cases[] = {{"stereo.mp3", 2, 44100, "-b:a 192k"},
               {"mono.m4a", 1, 44100, "-c:a aac -b:a 128k"},
               {"three.m4a", 3, 48000, "-c:a aac -b:a 192k"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = static_cast<std::size_t>(c.rate) * 20 + 11;
    std::vector<float> samples(frames * static_cast<std::size_t>(c.channels));
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::vector<float> tone = testing::sine(440 + 331 * ch, c.rate, frames, {0.4 - 0.1 * ch});
      for (std::size_t i = 0; i < frames; ++i) samples[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)] = tone[i];
    }
    const std::string source = folder.file("source.wav");
    testing::write_sound_file(source, samples, c.channels, c.rate);
    const std::string coded = folder.file(c.name);
    testing::run_ffmpeg("-i " + source + " " + c.codec + " " + coded);
    const std::string plain = folder.file("plain.wav");
    testing::run_ffmpeg("-i " + coded + " -c:a pcm_f32le " + plain);

    const Analysis expected = processor.analyse(plain);
    const Analysis measured = processor.analyse(coded);
    ASSERT_TRUE(expected.result && measured.result) << expected.failure << measured.failure;
    EXPECT_NEAR(measured.result->lufs, expected.result->lufs, 1e-4);
    ASSERT_EQ(measured.result->channel_true_peaks.size(), static_cast<std::size_t>(c.channels));
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto i = static_cast<std::size_t>(ch);
      ASSERT_TRUE(measured.result->channel_true_peaks[i] && expected.result->channel_true_peaks[i]);
      EXPECT_NEAR(*measured.result->channel_true_peaks[i], *expected.result->channel_true_peaks[i], 1e-4);
    }
    EXPECT_EQ(measured.result->true_peak_kind, PeakKind::oversampled);
    EXPECT_EQ(measured.result->sample_peak, expected.result->sample_peak);
    EXPECT_EQ(measured.result->gating_blocks.size(), expected.result->gating_blocks.size());
  }
}

}  // namespace
}  // namespace tavrel::audio
