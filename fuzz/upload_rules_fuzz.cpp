// Fuzzes the pure rules of "/upload": which names are admitted, the safe
// stored name made of an admitted one, the rounding to two decimals and the
// answer's JSON. Every name, whatever its bytes, must give a safe name
// component; for admitted names the header promises more (the extension
// kept as it was, the name admitted again, directory parts ignored).
//
// Input layout: the file name, then eight bytes (taken from the end) that are
// the bits of a double for the rounding and the answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/decoding/audio_formats.hpp"
#include "fuzz_check.hpp"
#include "server/upload_rules.hpp"

namespace {

using tavrel::server::allowed_file;
using tavrel::server::sanitise_file_name;

bool is_safe_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The header's rule, written out plainly: the text after the last dot,
// lower-cased in ASCII, is the extension of one of the audio formats.
bool admitted_by_rule(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& format : tavrel::audio::audio_formats()) {
    if (format.extension == extension) return true;
  }
  return false;
}

// A safe file-name component: not empty, only the safe characters, no
// leading dot (so never "." or ".."), no directory separator.
void check_component(const std::string& safe) {
  FUZZ_CHECK(!safe.empty(), "a stored name is never empty");
  FUZZ_CHECK(safe.front() != '.', "a stored name has no leading dot");
  for (char c : safe) FUZZ_CHECK(is_safe_character(c), "a stored name holds only safe characters");
}

// True when `part` can be read, in order, out of `whole`.
bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

void check_admitted(std::string_view name, const std::string& safe) {
  // The stored name keeps the extension exactly and is admitted again.
  const std::string_view extension = name.substr(name.rfind('.') + 1);
  FUZZ_CHECK(safe.size() > extension.size() + 1, "a stored name has a stem and its extension");
  const std::size_t stem_size = safe.size() - extension.size() - 1;
  FUZZ_CHECK(safe.compare(stem_size, std::string::npos, "." + std::string(extension)) == 0,
             "the extension is kept as it was");
  FUZZ_CHECK(allowed_file(safe), "a stored name is admitted again");
  FUZZ_CHECK(stem_size <= 200, "a stem of at most 200 bytes");

  // The stem comes from the base name's own characters, blanks as '_'.
  std::string_view base = name;
  if (auto separator = base.find_last_of("/\\"); separator != std::string_view::npos) {
    base.remove_prefix(separator + 1);
  }
  std::string blanks_marked(base);
  for (char& c : blanks_marked) {
    if (is_blank(c)) c = '_';
  }
  const std::string stem = safe.substr(0, stem_size);
  FUZZ_CHECK(stem == "audio" || is_subsequence(stem, blanks_marked), "the stem invents nothing");

  // Sanitising is stable, and directory parts never count.
  FUZZ_CHECK(sanitise_file_name(safe) == safe, "a stored name sanitises to itself");
  FUZZ_CHECK(sanitise_file_name("dir/" + std::string(name)) == safe, "directory parts ('/') do not count");
  FUZZ_CHECK(sanitise_file_name("C:\\dir\\" + std::string(name)) == safe, "directory parts ('\\') do not count");
}

void check_rounding(double value, const std::string& filename) {
  const double rounded = tavrel::server::round_to_two_decimals(value);
  if (std::isnan(value)) {
    FUZZ_CHECK(std::isnan(rounded), "NaN stays NaN");
  } else if (std::isinf(value)) {
    FUZZ_CHECK(rounded == value, "infinities stay");
  } else {
    // Within half a hundredth of the value, give or take the half step
    // between doubles that reading the decimal text back may add.
    const double step = std::nextafter(std::abs(rounded), INFINITY) - std::abs(rounded);
    FUZZ_CHECK(std::abs(rounded - value) <= 0.005 * (1 + 1e-12) + step / 2,
               "rounding moves a value by about half a hundredth at most");
    FUZZ_CHECK(std::signbit(rounded) == std::signbit(value), "rounding keeps the sign");
    FUZZ_CHECK(tavrel::server::round_to_two_decimals(rounded) == rounded, "a rounded value rounds to itself");
  }

  // The answer is JSON that reads back as what was measured.
  for (const bool with_peak : {false, true}) {
    std::optional<double> peak;
    if (with_peak) peak = -value;
    auto answer = nlohmann::json::parse(tavrel::server::measured_answer(filename, value, peak));
    FUZZ_CHECK(answer.size() == 4, "four fields");
    FUZZ_CHECK(answer.at("filename") == filename, "the name reads back");
    FUZZ_CHECK(answer.at("success") == true, "success is true");
    const auto& lufs = answer.at("lufs");
    if (std::isfinite(value)) {
      FUZZ_CHECK(lufs.is_number() && lufs.get<double>() == rounded, "the level reads back rounded");
    } else {
      FUZZ_CHECK(lufs.is_null(), "a level JSON cannot carry is null");
    }
    const auto& true_peak = answer.at("true_peak");
    if (!with_peak || !std::isfinite(value)) {
      FUZZ_CHECK(true_peak.is_null(), "no true peak, or one JSON cannot carry, is null");
    } else {
      FUZZ_CHECK(true_peak.is_number() &&
                     true_peak.get<double>() == tavrel::server::round_to_two_decimals(-value),
                 "the true peak reads back rounded");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The rule above leans on what the format table promises of its
  // extensions: lower case, one leading dot.
  static const bool table_checked = [] {
    FUZZ_CHECK(!tavrel::audio::audio_formats().empty(), "some audio formats");
    for (const auto& format : tavrel::audio::audio_formats()) {
      const std::string_view e = format.extension;
      FUZZ_CHECK(e.size() >= 2 && e.front() == '.', "an extension with its dot");
      for (char c : e.substr(1)) {
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'), "lower-case extensions, one dot");
      }
    }
    return true;
  }();
  (void)table_checked;

  FuzzedDataProvider fdp(data, size);
  const auto value = std::bit_cast<double>(fdp.ConsumeIntegral<std::uint64_t>());
  const std::string name = fdp.ConsumeRemainingBytesAsString();

  const bool allowed = allowed_file(name);
  FUZZ_CHECK(allowed == admitted_by_rule(name), "admitted exactly by the extension rule");
  FUZZ_CHECK(allowed_file(ascii_upper(name)) == allowed, "letter case of the extension does not count");

  // Beyond its precondition the sanitiser still gives a safe component.
  const std::string safe = sanitise_file_name(name);
  check_component(safe);
  if (allowed) check_admitted(name, safe);

  check_rounding(value, safe);
  return 0;
}
