#include "render/normalisation_plan.hpp"

#include <algorithm>
#include <cmath>

namespace tavrel::render {

PlanOutcome plan_normalisation(const audio::Analysis& measured, double target_lufs, double ceiling_dbtp,
                               PeakRule rule) {
  if (!measured.result) {
    return {std::nullopt,
            "cannot be normalised: " +
                (measured.failure.empty() ? std::string("it was not measured") : measured.failure)};
  }
  const audio::MeasurementResult& result = *measured.result;
  if (!std::isfinite(result.lufs))
    return {std::nullopt, "cannot be normalised: it has no loudness (silence)"};
  NormalisationPlan plan;
  plan.gain_db = target_lufs - result.lufs;
  plan.peak_dbtp = audio::highest_true_peak(result);
  if (plan.peak_dbtp && *plan.peak_dbtp + plan.gain_db > ceiling_dbtp) {
    if (rule == PeakRule::limit) {
      plan.limited = true;
    } else {
      plan.gain_db = ceiling_dbtp - *plan.peak_dbtp;
      plan.ceiling_limited = true;
    }
  }
  plan.planned_lufs = plan.limited ? target_lufs : result.lufs + plan.gain_db;
  return {plan, ""};
}

}  // namespace tavrel::render
