// The gain a normalised copy gets: the distance from a file's integrated
// loudness to the target, lowered so that the highest channel's true peak
// plus the gain stays at or below the ceiling, or kept whole with a true-peak
// limiter holding the peaks under the ceiling. A pure calculation on a
// measurement; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "audio/audio_processor.hpp"

namespace tavrel::render {

// What a plan does where the full gain would take the highest channel's
// true peak over the ceiling.
enum class PeakRule {
  lower_gain,  // lower the gain until the peak meets the ceiling
  limit,       // keep the full gain; a true-peak limiter holds the peaks under the ceiling
};

struct NormalisationPlan {
  double gain_db = 0.0;          // the gain the copy gets, in dB
  double planned_lufs = 0.0;     // the loudness it should land at: measured + gain
  bool ceiling_limited = false;  // the ceiling lowered the gain below target - measured
  // The full gain, with the limiter holding the peaks that would pass the
  // ceiling (PeakRule::limit, and only then); planned_lufs is the target (for
  // a track of an album, its loudness plus the album's gain).
  // The limiter lowers the loudness a little, so the copy's own gain is
  // raised to make up for it (RenderResult's limiter report says by how much).
  bool limited = false;
  // The true peak the gain was held to (the highest channel's; an album's
  // highest, for a track of an album planned without the limiter), or none
  // when the measurement knew no true peak; then the gain is the plain distance.
  std::optional<double> peak_dbtp;
};

// The levels of the album a file belongs to, when its copy is to get the
// album's gain: the loudness of all its tracks gated together and the
// highest true peak of any of them (audio/album_loudness.hpp).
struct AlbumLevels {
  double lufs;                     // finite
  std::optional<double> peak_dbtp;  // none when no track has a true peak
};

// A plan, or why there is none.
struct PlanOutcome {
  std::optional<NormalisationPlan> plan;
  std::string reason;  // "cannot be normalised: ..." when there is no plan
};

// Plans the copy of a file measured as `measured` for `target_lufs` under
// `ceiling_dbtp`, holding the peaks as `rule` says. A failed analysis
// (silence among its reasons) gives no plan, with the analysis's reason.
//
// With `album`, the file is a track of that album and gets the album's gain
// by the same rule: target - album loudness, lowered so that the album's
// peak stays under the ceiling (PeakRule::lower_gain), or kept whole with
// the limiter holding this track's own peaks where they would pass the
// ceiling (PeakRule::limit). Either way the copy is planned to land at its
// own loudness plus that gain, so the tracks keep their levels to each other.
PlanOutcome plan_normalisation(const audio::Analysis& measured, double target_lufs, double ceiling_dbtp,
                               PeakRule rule = PeakRule::lower_gain,
                               const std::optional<AlbumLevels>& album = std::nullopt);

}  // namespace tavrel::render
