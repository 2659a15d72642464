// The gain a copy is planned with, and the names copies are given: tables of
// cases on pure rules.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "render/copy_names.hpp"
#include "render/normalisation_plan.hpp"

namespace tavrel::render {
namespace {

// One measured file and the plan expected for it. Loudness is in LUFS, peaks and ceiling in dBTP,
// gain in dB. An empty peak means that none was measured, which is not the same as a low one.
struct PlanCase {
  const char* name;
  double lufs;
  std::optional<double> loudest_peak;                // MeasurementResult::true_peak
  std::vector<std::optional<double>> channel_peaks;  // MeasurementResult::channel_true_peaks
  double target;
  double ceiling;
  double gain;
  bool limited;
};

// The expected gain is the smaller of target minus loudness and ceiling minus the highest peak. In
// "held by the ceiling" the distance is -14 + 20 = 6 dB but the room is -1 + 2 = 1 dB, so 1 dB is
// planned and the plan is marked as limited by the ceiling.
TEST(NormalisationPlan, GainIsTheDistanceHeldByTheHighestChannel) {
  // In "highest channel counts" the file's own peak of -6 would leave 5 dB of room, but the second
  // channel at -3.5 leaves 2.5. With no channel peaks the file's peak is used, giving -1 + 4 = 3.
  // With no peak at all nothing holds the gain back. Room exactly equal to the distance does not
  // count as limited.
  const PlanCase cases[] = {
      {"plain gain", -23.0, -10.0, {-10.0, -12.0}, -16.0, -1.0, 7.0, false},
      {"plain gain lowers", -9.0, -0.5, {-0.5, -0.7}, -16.0, -1.0, -7.0, false},
      {"held by the ceiling", -20.0, -2.0, {-2.0, -3.0}, -14.0, -1.0, 1.0, true},
      // The loudest channel (by sample peak) is not the one with the highest
      // true peak: the highest counts.
      {"highest channel counts", -20.0, -6.0, {-6.0, -3.5}, -14.0, -1.0, 2.5, true},
      {"a silent channel", -20.0, -8.0, {std::nullopt, -8.0}, -14.0, -1.0, 6.0, false},
      {"exactly at the ceiling", -20.0, -7.0, {-7.0}, -14.0, -1.0, 6.0, false},
      {"no channel peaks known", -20.0, -4.0, {}, -14.0, -1.0, 3.0, true},
      {"no true peak at all", -20.0, std::nullopt, {}, -14.0, -1.0, 6.0, false},
  };
  for (const PlanCase& c : cases) {
    audio::Analysis analysis;
    // The result is optional and has to be created before its fields are set.
    analysis.result.emplace();
    analysis.result->lufs = c.lufs;
    analysis.result->true_peak = c.loudest_peak;
    analysis.result->channel_true_peaks = c.channel_peaks;
    const PlanOutcome outcome = plan_normalisation(analysis, c.target, c.ceiling);
    ASSERT_TRUE(outcome.plan) << c.name;
    EXPECT_DOUBLE_EQ(outcome.plan->gain_db, c.gain) << c.name;
    // When the ceiling holds the gain, the planned loudness falls short of the target: -20 + 1 =
    // -19 LUFS, not -14.
    EXPECT_DOUBLE_EQ(outcome.plan->planned_lufs, c.lufs + c.gain) << c.name;
    EXPECT_EQ(outcome.plan->ceiling_limited, c.limited) << c.name;
    // The plan has no peak when none was measured. The small margin takes up rounding in the sum.
    if (outcome.plan->peak_dbtp) {
      EXPECT_LE(*outcome.plan->peak_dbtp + outcome.plan->gain_db, c.ceiling + 1e-12);
    }
  }
}

// Each analysis is planned twice, with the limiter and without, and the two must agree on which
// files have peaks in the way. With the limiter the gain stays whole and only the flag changes.
TEST(NormalisationPlan, TheLimiterKeepsTheFullGainOnlyWherePeaksWouldPassTheCeiling) {
  struct Case {
    const char* name;
    double lufs;
    std::vector<std::optional<double>> channel_peaks;
    bool limited;
  };
  // Target -14 LUFS, ceiling -1 dBTP: the full gain is -14 - lufs.
  const Case cases[] = {
      {"peaks would pass", -20.0, {-2.0, -3.0}, true},
      {"the highest channel passes", -20.0, {-9.0, -6.5}, true},
      {"exactly at the ceiling", -20.0, {-7.0}, false},
      {"clear of the ceiling", -23.0, {-12.0, -11.0}, false},
      {"lowered, clear", -9.0, {-0.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio::Analysis analysis;
    analysis.result.emplace();
    analysis.result->lufs = c.lufs;
    analysis.result->true_peak = c.channel_peaks.front();
    analysis.result->channel_true_peaks = c.channel_peaks;
    const PlanOutcome outcome = plan_normalisation(analysis, -14.0, -1.0, PeakRule::limit);
    ASSERT_TRUE(outcome.plan);
    EXPECT_DOUBLE_EQ(outcome.plan->gain_db, -14.0 - c.lufs);
    EXPECT_EQ(outcome.plan->limited, c.limited);
    EXPECT_FALSE(outcome.plan->ceiling_limited);
    // A limited plan aims at the target itself, so this is compared exactly.
    if (c.limited) EXPECT_EQ(outcome.plan->planned_lufs, -14.0);
    // The same file without the limiter: the ceiling lowers the gain exactly
    // where the limiter would have held the peaks.
    const PlanOutcome lowered = plan_normalisation(analysis, -14.0, -1.0);
    EXPECT_EQ(lowered.plan->ceiling_limited, c.limited);
    EXPECT_FALSE(lowered.plan->limited);
  }
}

// The album's loudness sets the gain, -14 + 22 = 8 dB, and without the limiter the album's peak
// may hold it: -4 leaves only 3 dB. The track's own peak has no say in the gain. It only decides
// whether that track needs the limiter.
TEST(NormalisationPlan, AnAlbumsTrackGetsTheAlbumsGainAndLandsAtItsOwnLoudnessPlusIt) {
  struct Case {
    const char* name;
    double lufs;                        // the track's
    std::optional<double> track_peak;   // its highest channel's
    AlbumLevels album;
    PeakRule rule;
    double gain;
    bool ceiling_limited;
    bool limited;
  };
  // Target -14 LUFS, ceiling -1 dBTP.
  const Case cases[] = {
      {"quiet track, album gain", -30.0, -20.0, {-22.0, -10.0}, PeakRule::lower_gain, 8.0, false, false},
      {"loud track, the same gain", -20.0, -10.0, {-22.0, -10.0}, PeakRule::lower_gain, 8.0, false, false},
      {"the album's peak holds every track", -30.0, -20.0, {-22.0, -4.0}, PeakRule::lower_gain, 3.0, true, false},
      {"album without a peak: plain album gain", -25.0, std::nullopt, {-22.0, std::nullopt}, PeakRule::lower_gain,
       8.0, false, false},
      {"album turned down", -10.0, -2.0, {-11.0, -0.5}, PeakRule::lower_gain, -3.0, false, false},
      {"limiter: the full gain, this track's peaks clear", -30.0, -20.0, {-22.0, -4.0}, PeakRule::limit, 8.0, false,
       false},
      {"limiter: this track's peaks would pass", -20.0, -4.0, {-22.0, -4.0}, PeakRule::limit, 8.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio::Analysis analysis;
    analysis.result.emplace();
    analysis.result->lufs = c.lufs;
    analysis.result->true_peak = c.track_peak;
    analysis.result->channel_true_peaks = {c.track_peak};
    const PlanOutcome outcome = plan_normalisation(analysis, -14.0, -1.0, c.rule, c.album);
    ASSERT_TRUE(outcome.plan);
    EXPECT_DOUBLE_EQ(outcome.plan->gain_db, c.gain);
    // Its own loudness plus the album's gain, with the limiter too: never the target.
    EXPECT_DOUBLE_EQ(outcome.plan->planned_lufs, c.lufs + c.gain);
    EXPECT_EQ(outcome.plan->ceiling_limited, c.ceiling_limited);
    EXPECT_EQ(outcome.plan->limited, c.limited);
    // With the limiter the album's peak may pass the ceiling before limiting, so this bound holds
    // only for the rule that lowers the gain.
    if (c.rule == PeakRule::lower_gain && c.album.peak_dbtp) {
      EXPECT_LE(*c.album.peak_dbtp + outcome.plan->gain_db, -1.0 + 1e-12);
    }
  }
  // Without a measurement there is no plan, album or not.
  audio::Analysis silent;
  // The album levels passed below would give a gain on their own, but a track without a result
  // still gets no plan.
  silent.failure = "Invalid LUFS value calculated for quiet.wav";
  EXPECT_FALSE(plan_normalisation(silent, -14.0, -1.0, PeakRule::lower_gain, AlbumLevels{-20.0, -3.0}).plan);
}

// There are two ways to have no usable loudness. A failed analysis has no result and its reason is
// passed on behind a prefix. An infinite loudness comes in a result that looks complete, but its
// distance to the target would be an infinite gain.
TEST(NormalisationPlan, NoMeasurementNoPlan) {
  audio::Analysis silent;
  silent.failure = "Invalid LUFS value calculated for quiet.wav";
  const PlanOutcome outcome = plan_normalisation(silent, -16.0, -1.0);
  EXPECT_FALSE(outcome.plan);
  EXPECT_EQ(outcome.reason, "cannot be normalised: Invalid LUFS value calculated for quiet.wav");

  audio::Analysis infinite;
  infinite.result.emplace();
  infinite.result->lufs = -INFINITY;
  EXPECT_FALSE(plan_normalisation(infinite, -16.0, -1.0).plan);
}

TEST(CopyNames, TargetLabels) {
  const std::pair<double, const char*> cases[] = {
      {-16.0, "\u221216 LUFS"}, {-23.5, "\u221223.5 LUFS"}, {-14.25, "\u221214.25 LUFS"},
      {0.0, "0 LUFS"},          {-0.001, "0 LUFS"},         {3.0, "3 LUFS"},
  };
  for (const auto& [target, label] : cases) EXPECT_EQ(target_label(target), label) << target;
}

// In the source's own folder, an unmarked copy of take 3.wav would have the very name of its
// source, so the target goes in before the extension. Elsewhere the name stays as it was.
TEST(CopyNames, SuffixOnlyInTheSourcesFolder) {
  struct Case {
    const char* source;
    const char* folder;
    const char* extension;
    bool own_folder;
    const char* expected;
  };
  // Only the last extension is replaced, so v1.2 stays whole, and the copy takes the extension it
  // is given whatever the source's case. A leading dot belongs to the name.
  const Case cases[] = {
      {"/music/take 3.wav", "/music", ".wav", true, "/music/take 3 (\u221216 LUFS).wav"},
      {"/music/take 3.wav", "/out", ".wav", false, "/out/take 3.wav"},
      {"/music/take 3.WAV", "/out", ".flac", false, "/out/take 3.flac"},
      {"/music/v1.2.aiff", "/music", ".aiff", true, "/music/v1.2 (\u221216 LUFS).aiff"},
      {"/music/.hidden.wav", "/out", ".wav", false, "/out/.hidden.wav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_path(c.source, c.folder, c.extension, -16.0, c.own_folder).string(), c.expected)
        << c.source;
  }
}

TEST(CopyNames, HiddenNamesAreRecognisedAndNothingElse) {
  // The number is written as 16 hexadecimal digits, leading zero included, and the extension is
  // repeated at the end, so the hidden file still ends like a file of its own format.
  const std::string hidden = partial_copy_name("take 3 (\u221216 LUFS).wav", ".wav", 0x0123456789abcdefULL);
  EXPECT_EQ(hidden, ".take 3 (\u221216 LUFS).wav.tavrel-0123456789abcdef.wav");
  EXPECT_TRUE(is_partial_copy_name(hidden));
  // A long final name is cut, at a character's edge, to keep within a file name's 255 bytes.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\u00e9";
  const std::string long_hidden = partial_copy_name(long_name + ".flac", ".flac", 7);
  EXPECT_LE(long_hidden.size(), 255u);
  EXPECT_TRUE(is_partial_copy_name(long_hidden));
  // Near misses, each lacking one part of the pattern: the marker, the closing extension, a valid
  // digit (g is not hexadecimal), the sixteenth digit or the leading dot. The last has something
  // after the extension.
  for (const char* other : {"take 3.wav", ".take 3.wav", ".x.tavrel-0123456789abcdef",
                            ".x.tavrel-0123456789abcdeg.wav", ".x.tavrel-0123456789abcde.wav",
                            "x.tavrel-0123456789abcdef.wav", ".x.tavrel-0123456789abcdef.wav.part"}) {
    EXPECT_FALSE(is_partial_copy_name(other)) << other;
  }
  // A failed copy stays visible, with no leading dot, and its ending comes after the whole name,
  // so it no longer ends in .wav.
  EXPECT_EQ(failed_copy_name("take 3.wav"), "take 3.wav.failed-check");
}

}  // namespace
}  // namespace tavrel::render
