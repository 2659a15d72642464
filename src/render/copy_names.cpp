/*
 * Builds and recognises the names of copies as plain text, without touching the disk. The target's
 * label enters a final name only when the copy lands beside its source. A final name is then
 * shortened and wrapped into the hidden form, which the recogniser takes apart again from its end.
 * Maker and recogniser share the mark and the digit count, so changing either constant leaves
 * hidden files made before the change unrecognised.
 */
#include "render/copy_names.hpp"

#include <cmath>
#include <cstdio>

namespace tavrel::render {
namespace {

constexpr std::string_view kPartialMark = ".tavrel-";
constexpr std::size_t kRandomDigits = 16;
// A final name is cut to this many bytes in a hidden name, so that the
// hidden name stays within the 255 bytes a Linux file name may have.
constexpr std::size_t kMaxNameInPartial = 160;

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  // This return also guarantees that text[bytes] exists below. The loop looks at the first byte to
  // be dropped: if a three-byte character starts at 159, byte 160 is a continuation byte, so the
  // cut moves back to 159 and the character goes whole.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string target_label(double target_lufs) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", std::fabs(target_lufs));
  std::string number = text;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  // A small negative target such as -0.001 prints as 0.00 and is trimmed to "0", which gets no
  // minus sign.
  const bool negative = target_lufs < 0 && number != "0";
  return (negative ? "\u2212" : "") + number + " LUFS";
}

std::filesystem::path copy_path(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& extension, double target_lufs, bool in_source_folder) {
  std::string stem = source.filename().string();
  const std::size_t dot = stem.rfind('.');
  // Only the last extension goes, and a name whose sole dot comes first, such as ".wav", is kept
  // whole.
  if (dot != std::string::npos && dot > 0) stem.resize(dot);
  if (in_source_folder) stem += " (" + target_label(target_lufs) + ")";
  return folder / (stem + extension);
}

std::string partial_copy_name(const std::string& final_name, const std::string& extension,
                              unsigned long long random) {
  char digits[kRandomDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", random);
  std::string name(1, '.');
  name.append(utf8_prefix(final_name, kMaxNameInPartial));
  name.append(kPartialMark);
  name.append(digits);
  name.append(extension);
  return name;
}

bool is_partial_copy_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  // The search runs from the end because the final name may itself contain the mark; the last one
  // is the one the maker added.
  const std::size_t mark = name.rfind(kPartialMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view rest = name.substr(mark + kPartialMark.size());
  // Sixteen digits, a dot and at least one more character; the indexing below relies on this
  // length.
  if (rest.size() < kRandomDigits + 2) return false;
  for (std::size_t i = 0; i < kRandomDigits; ++i) {
    if (!is_hex_digit(rest[i])) return false;
  }
  const std::string_view extension = rest.substr(kRandomDigits);
  if (extension[0] != '.') return false;
  for (char c : extension.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string failed_copy_name(const std::string& final_name) { return final_name + ".failed-check"; }

}  // namespace tavrel::render
