// The base64 encoder against RFC 4648's vectors, every tail length and byte
// value, and pieces joined against the whole.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server/base64.hpp"

namespace tavrel::server {
namespace {

// A plain bit-by-bit encoder, independent of the table-driven one.
std::string reference(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Holds 0, 2 or 4 pending bits between bytes, so at most 12 after the next byte is added.
  unsigned bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    // Bits already written are never cleared: the mask below hides them, and unsigned shifting
    // lets them fall off the top.
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      out += alphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // Zeros fill the last group on the right: "f" (01100110) gives 25 'Z', then the leftover 10
  // becomes 100000, 32 'g'.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// The same length and seed give the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(plain), encoded) << plain;
}

TEST(Base64, EveryLengthUpTo200AndEveryByteValue) {
  for (std::size_t n = 0; n <= 200; ++n) {
    auto bytes = random_bytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(base64_encode(bytes), reference(bytes)) << n;
    EXPECT_EQ(base64_encode(bytes).size(), base64_length(n));
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_encode(all), reference(all));
  EXPECT_EQ(base64_encode(std::string(3, '\xff')), "////");
  // The bits group as 111110, 111111 and 1111 plus two zeros: 62, 63 and 60.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff")), "+/8=");
}

TEST(Base64, PiecesOfMultiplesOfThreeJoinIntoTheWhole) {
  // One more than a multiple of three, so the last piece ends in padding.
  auto bytes = random_bytes(1000003, 7);
  std::string joined(base64_length(bytes.size()), '\0');
  char* out = joined.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size();) {
    // A full piece leaves no tail, so no '=' lands in the middle of the joined text.
    std::size_t n = std::min<std::size_t>(3 * 4099, bytes.size() - at);
    out = base64_encode(in + at, n, out);
    at += n;
  }
  EXPECT_EQ(out, joined.data() + joined.size());
  EXPECT_EQ(joined, reference(bytes));
}

}  // namespace
}  // namespace tavrel::server
