#include "tags/stale_fields.hpp"

#include <array>
#include <string>

namespace tavrel::tags {
namespace {

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// Prefixes of loudness fields: ReplayGain (1.0 and 2.0), the R128 gains of
// Opus files, and what MP3Gain keeps to undo its changes to the frames.
constexpr std::array<std::string_view, 3> kLoudnessPrefixes = {"REPLAYGAIN_", "R128_", "MP3GAIN_"};
// Whole names of loudness fields: iTunes Sound Check; ID3's relative volume
// adjustment frames (2.4, 2.3 and the experimental one of 2.3).
constexpr std::array<std::string_view, 4> kLoudnessNames = {"ITUNNORM", "RVA2", "RVAD", "XRVA"};

}  // namespace

StaleField stale_field(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  const std::string last = upper(colon == std::string_view::npos ? name : name.substr(colon + 1));
  for (std::string_view prefix : kLoudnessPrefixes) {
    if (last.starts_with(prefix)) return StaleField::loudness;
  }
  for (std::string_view whole : kLoudnessNames) {
    if (last == whole) return StaleField::loudness;
  }
  if (last == "ITUNSMPB") return StaleField::encoding;
  return StaleField::none;
}

}  // namespace tavrel::tags
