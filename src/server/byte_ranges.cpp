#include "server/byte_ranges.hpp"

#include <charconv>
#include <optional>

namespace tavrel::server {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A run of decimal digits as a number; none for anything else, or one too
// large for 64 bits.
std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool case_insensitive_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

ByteRangeAnswer answer_byte_range(std::string_view header, std::uint64_t size) {
  using Kind = ByteRangeAnswer::Kind;
  const ByteRangeAnswer whole{Kind::whole, 0, 0};
  header = trimmed(header);
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !case_insensitive_equal(trimmed(header.substr(0, equals)), "bytes")) {
    return whole;
  }
  const std::string_view wanted = trimmed(header.substr(equals + 1));
  if (wanted.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view from = trimmed(wanted.substr(0, dash));
  const std::string_view to = trimmed(wanted.substr(dash + 1));
  if (from.empty()) {
    // The last n bytes.
    const std::optional<std::uint64_t> n = number(to);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {Kind::unsatisfiable, 0, 0};
    return {Kind::part, *n >= size ? 0 : size - *n, size - 1};
  }
  const std::optional<std::uint64_t> first = number(from);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const std::optional<std::uint64_t> end = number(to);
    if (!end || *end < *first) return whole;
    if (*end < last) last = *end;
  }
  if (*first >= size) return {Kind::unsatisfiable, 0, 0};
  return {Kind::part, *first, last};
}

}  // namespace tavrel::server
