// Fuzzes the base64 encoder: any bytes must encode to exactly the text a
// plain bit-by-bit encoder gives, of the promised length, which a plain
// decoder turns back into the same bytes; encoding in pieces whose sizes are
// multiples of 3 must give the same text as encoding whole. Input and output
// sit in buffers of exactly their size, so that AddressSanitizer sees any
// read or write past either end (the vector paths load ahead).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/base64.hpp"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string reference_encode(std::string_view bytes) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8 | b) & 0xFFFF;
    count += 8;
    while (count >= 6) {
      out += kAlphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Strict: whole groups of four, padding only at the end, unused bits zero.
// False when the text is not the canonical base64 of any bytes.
bool reference_decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char* at = std::strchr(kAlphabet, text[i]);
    if (text[i] == '\0' || at == nullptr) return false;
    bits = (bits << 6 | static_cast<unsigned>(at - kAlphabet)) & 0xFFFF;
    count += 6;
    if (count >= 8) {
      bytes += static_cast<char>((bits >> (count - 8)) & 0xFF);
      count -= 8;
    }
  }
  return (bits & ((1u << count) - 1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::server::base64_encode;
  using tavrel::server::base64_length;

  // The first byte, when there is one, picks the piece size (a multiple of 3)
  // and where the input starts relative to an aligned allocation.
  const unsigned control = size > 0 ? data[0] : 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + (size > 0), size - (size > 0));

  const std::string expected = reference_encode(bytes);
  FUZZ_CHECK(expected.size() == base64_length(bytes.size()), "the promised length");

  const std::string whole = base64_encode(bytes);
  FUZZ_CHECK(whole == expected, "the same text as a plain encoder");
  std::string decoded;
  FUZZ_CHECK(reference_decode(whole, decoded) && decoded == bytes, "decodes back to the input");

  // Through the pointer interface, in pieces, with exact-size buffers.
  const std::size_t shift = control & 7;
  auto input = std::make_unique<unsigned char[]>(bytes.size() + shift);
  std::memcpy(input.get() + shift, bytes.data(), bytes.size());
  auto output = std::make_unique<char[]>(expected.size());
  const std::size_t piece = 3 * (1 + (control >> 3));
  const unsigned char* in = input.get() + shift;
  char* out = output.get();
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(piece, bytes.size() - done);
    char* end = base64_encode(in + done, n, out);
    FUZZ_CHECK(end == out + base64_length(n), "the end of what was written");
    out = end;
    done += n;
  }
  FUZZ_CHECK(out == output.get() + expected.size(), "pieces fill the whole length");
  FUZZ_CHECK(std::memcmp(output.get(), expected.data(), expected.size()) == 0,
             "pieces of multiples of 3 give the text of the whole");
  return 0;
}
