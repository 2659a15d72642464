// The gain a normalised copy gets: the distance from a file's integrated
// loudness to the target, lowered so that the highest channel's true peak
// plus the gain stays at or below the ceiling. A pure calculation on a
// measurement; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "audio/audio_processor.hpp"

namespace tavrel::render {

struct NormalisationPlan {
  double gain_db = 0.0;          // the gain the copy gets, in dB
  double planned_lufs = 0.0;     // the loudness it should land at: measured + gain
  bool ceiling_limited = false;  // the ceiling lowered the gain below target - measured
  // The true peak the gain was held to (the highest channel's), or none when
  // the measurement knew no true peak; then the gain is the plain distance.
  std::optional<double> peak_dbtp;
};

// A plan, or why there is none.
struct PlanOutcome {
  std::optional<NormalisationPlan> plan;
  std::string reason;  // "cannot be normalised: ..." when there is no plan
};

// Plans the copy of a file measured as `measured` for `target_lufs` under
// `ceiling_dbtp`. A failed analysis (silence among its reasons) gives no plan,
// with the analysis's reason.
PlanOutcome plan_normalisation(const audio::Analysis& measured, double target_lufs, double ceiling_dbtp);

}  // namespace tavrel::render
