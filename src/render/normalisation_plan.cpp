/*
 * Turns one measurement into a gain, or into a reason why there is none. Unusable measurements
 * return first; then the album's levels, if given, or the file's own decide the gain, and the peak
 * rule settles what happens above the ceiling.
 */
#include "render/normalisation_plan.hpp"

#include <algorithm>
#include <cmath>

namespace tavrel::render {

PlanOutcome plan_normalisation(const audio::Analysis& measured, double target_lufs, double ceiling_dbtp,
                               PeakRule rule, const std::optional<AlbumLevels>& album) {
  if (!measured.result) {
    return {std::nullopt,
            "cannot be normalised: " +
                (measured.failure.empty() ? std::string("it was not measured") : measured.failure)};
  }
  const audio::MeasurementResult& result = *measured.result;
  if (!std::isfinite(result.lufs))
    return {std::nullopt, "cannot be normalised: it has no loudness (silence)"};
  NormalisationPlan plan;
  plan.peak_dbtp = audio::highest_true_peak(result);
  if (album) {
    // The album's gain: the limiter holds this track's own peaks; without
    // it, the album's peak lowers the gain of every track alike.
    plan.gain_db = target_lufs - album->lufs;
    if (rule == PeakRule::limit) {
      plan.limited = plan.peak_dbtp && *plan.peak_dbtp + plan.gain_db > ceiling_dbtp;
    } else if (album->peak_dbtp && *album->peak_dbtp + plan.gain_db > ceiling_dbtp) {
      plan.gain_db = ceiling_dbtp - *album->peak_dbtp;
      plan.ceiling_limited = true;
    }
    // Without the limiter the plan reports the peak that governed the gain, which is the album's,
    // not this track's.
    if (rule != PeakRule::limit) plan.peak_dbtp = album->peak_dbtp;
    plan.planned_lufs = result.lufs + plan.gain_db;
    return {plan, ""};
  }
  plan.gain_db = target_lufs - result.lufs;
  if (plan.peak_dbtp && *plan.peak_dbtp + plan.gain_db > ceiling_dbtp) {
    if (rule == PeakRule::limit) {
      plan.limited = true;
    } else {
      // Measured at -20 LUFS with a peak of -3, a target of -14 and a ceiling of -1 ask for 6 dB;
      // the peak would reach +3, so the gain drops to 2 dB and the plan to -18 LUFS.
      plan.gain_db = ceiling_dbtp - *plan.peak_dbtp;
      plan.ceiling_limited = true;
    }
  }
  plan.planned_lufs = plan.limited ? target_lufs : result.lufs + plan.gain_db;
  return {plan, ""};
}

}  // namespace tavrel::render
