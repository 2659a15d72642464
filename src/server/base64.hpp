// Base64 text after RFC 4648: the standard alphabet ("+" and "/"), padded
// with "=", without line breaks. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::server {

// Length of the base64 text of `bytes` bytes.
constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes the base64 text of the `size` bytes at `in` to `out`, which must have
// room for base64_length(size) characters; returns the end of what it wrote.
// Encoding a long input in pieces whose sizes are multiples of 3 gives the
// same text as encoding it whole.
char* base64_encode(const unsigned char* in, std::size_t size, char* out);

std::string base64_encode(std::string_view bytes);

}  // namespace tavrel::server
