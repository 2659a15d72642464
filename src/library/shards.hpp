// A deterministic share of a library for one of N machines or jobs: shard K
// of N takes the groups (albums, or single files) whose key hashes to K. The
// hash is FNV-1a of the key's bytes, the same on every machine and run, so N
// jobs given the same files (the same paths, or the same album tags) take
// every group exactly once between them, and an album is never split.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::library {

struct Shard {
  unsigned index = 1;  // K, from 1
  unsigned count = 1;  // N
};

// "K/N" with 1 <= K <= N; none for anything else.
std::optional<Shard> parse_shard(std::string_view text);

// Whether the group named `key` belongs to `shard`.
bool in_shard(std::string_view key, const Shard& shard);

}  // namespace tavrel::library
