// What a request's Range header asks of a file of known size (RFC 9110,
// section 14): the whole file, one stretch of it, or nothing it holds.
//
// Only the "bytes" unit is served, and only a single range: a request for
// several ranges is answered with the whole file, as a server may, so that
// no client ever has to read a multipart answer. A header that cannot be
// read is ignored, as the RFC asks. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::server {

struct ByteRangeAnswer {
  enum class Kind {
    whole,          // 200: the whole file
    part,           // 206: bytes [first, last] with Content-Range
    unsatisfiable,  // 416: no byte of the range lies in the file
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// The answer to `header` (the Range header's value; empty when there is
// none) for a file of `size` bytes. "bytes=a-b" (b clipped to the end),
// "bytes=a-" and "bytes=-n" (the last n bytes) give a part; a range that
// starts at or past the end, or "bytes=-0", is unsatisfiable. An empty file
// can satisfy no range.
ByteRangeAnswer answer_byte_range(std::string_view header, std::uint64_t size);

}  // namespace tavrel::server
