/*
 * Parses a shard written as K/N and assigns a key by its hash modulo N, so that each key falls to
 * exactly one K.
 */
#include "library/shards.hpp"

#include <charconv>

namespace tavrel::library {
namespace {

std::optional<unsigned> whole_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check refuses "2x", and
  // "4/8" from "2/4/8". Overflow sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::optional<Shard> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> index = whole_number(text.substr(0, slash));
  const std::optional<unsigned> count = whole_number(text.substr(slash + 1));
  // These bounds also rule out a count of 0, which in_shard divides by.
  if (!index || !count || *index < 1 || *index > *count) return std::nullopt;
  return Shard{*index, *count};
}

bool in_shard(std::string_view key, const Shard& shard) {
  return fnv1a(key) % shard.count == shard.index - 1;
}

}  // namespace tavrel::library
