/*
 * Decides by extension whether an uploaded name is admitted, reduces that name to one fit for
 * storing, and turns measurements into the JSON text of an answer. The filter has to run before
 * the sanitiser, which counts on an admitted name. Figures are rounded by way of printf text and
 * put into an ordered JSON object, so members come out in the order they are assigned. No state is
 * shared.
 */
#include "server/upload_rules.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "audio/decoding/audio_formats.hpp"

namespace tavrel::server {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes of a multi-byte UTF-8 character match none of these ranges, whether char is signed or
// not, so they are dropped.
bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Counts the stem alone: the dot and the extension come on top.
constexpr std::size_t max_stem_bytes = 200;

}  // namespace

// "Track.FLAC" is looked up as ".flac" and "a.mp3.txt" as ".txt"; a name that ends in its dot is
// looked up as ".".
bool allowed_file(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension = ".";
  for (char c : filename.substr(dot + 1)) extension += ascii_lower(c);
  return audio::find_audio_format(extension) != nullptr;
}

std::string sanitise_file_name(std::string_view filename) {
  // Both separators count on every platform. "..\My Song (1).MP3" is cut to "My Song (1).MP3" here
  // and leaves the function as "My_Song_1.MP3".
  auto last_separator = filename.find_last_of("/\\");
  if (last_separator != std::string_view::npos) filename.remove_prefix(last_separator + 1);
  auto dot = filename.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? "" : filename.substr(dot + 1);
  std::string_view raw_stem = filename.substr(0, dot == std::string_view::npos ? filename.size() : dot);

  std::string stem;
  for (char c : raw_stem) {
    if (is_blank(c)) {
      stem += '_';
    } else if (is_safe(c)) {
      stem += c;
    }
  }
  // When the stem is empty or all dots, the search gives npos and erase clears everything, so
  // "audio" takes over below.
  stem.erase(0, stem.find_first_not_of('.'));
  if (stem.size() > max_stem_bytes) stem.resize(max_stem_bytes);
  if (stem.empty()) stem = "audio";

  std::string safe_extension;
  for (char c : extension) {
    if (is_safe(c) && c != '.') safe_extension += c;
  }
  return safe_extension.empty() ? stem : stem + "." + safe_extension;
}

double round_to_two_decimals(double value) {
  // glibc formats the exact binary value and rounds ties to even.
  char text[512];
  // The buffer holds even the largest double, which has 309 digits before the point. 2.675 is
  // stored slightly below that value and so gives 2.67.
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

std::string measured_answer(const std::string& filename, double lufs,
                            std::optional<double> true_peak) {
  nlohmann::ordered_json answer;
  answer["filename"] = filename;
  answer["lufs"] = round_to_two_decimals(lufs);
  answer["true_peak"] = true_peak ? nlohmann::ordered_json(round_to_two_decimals(*true_peak))
                                  : nlohmann::ordered_json(nullptr);
  answer["success"] = true;
  // dump() throws on a string that is not valid UTF-8, and writes a NaN or an infinity as null.
  return answer.dump();
}


namespace {

nlohmann::ordered_json rounded(std::optional<double> value) {
  return value ? nlohmann::ordered_json(round_to_two_decimals(*value)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json rounded_list(const std::vector<std::optional<double>>& values) {
  // Made an array at once, so that no values give [] and not null. A missing value keeps its place
  // as null, or the later ones would move to a wrong index.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& value : values) list.push_back(rounded(value));
  return list;
}

// The gating blocks' mean squares as loudness, as the meter converts them
// (-0.691 + 10 log10), each to three decimals: fine enough that gating the
// blocks of several files again from these values agrees with the meter to
// a few thousandths of a LU.
nlohmann::ordered_json block_loudness_list(const std::vector<double>& energies) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  char text[512];
  for (double energy : energies) {
    // A mean square of 0.01 gives -0.691 - 20 = -20.691.
    std::snprintf(text, sizeof text, "%.3f", -0.691 + 10.0 * std::log10(energy));
    list.push_back(std::strtod(text, nullptr));
  }
  return list;
}

}  // namespace

std::string analysed_answer(const std::string& filename, const audio::MeasurementResult& result) {
  nlohmann::ordered_json answer;
  answer["filename"] = filename;
  answer["lufs"] = round_to_two_decimals(result.lufs);
  answer["true_peak"] = rounded(result.true_peak);
  answer["success"] = true;
  answer["loudness_range"] = rounded(result.loudness_range);
  answer["max_momentary"] = rounded(result.max_momentary);
  answer["max_short_term"] = rounded(result.max_short_term);
  answer["short_term"] = {{"step", result.short_term_step}, {"values", rounded_list(result.short_term)}};
  answer["channel_true_peaks"] = rounded_list(result.channel_true_peaks);
  answer["true_peak_position"] = result.true_peak_position
                                     ? nlohmann::ordered_json(*result.true_peak_position)
                                     : nlohmann::ordered_json(nullptr);
  answer["true_peak_kind"] = result.true_peak ? nlohmann::ordered_json(audio::peak_kind_name(result.true_peak_kind))
                                              : nlohmann::ordered_json(nullptr);
  answer["true_peak_wraps"] = result.true_peak_wraps;
  answer["gating_blocks"] = block_loudness_list(result.gating_blocks);
  return answer.dump();
}

}  // namespace tavrel::server
