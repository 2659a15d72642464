#include "server/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrel::server {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit group of input maps to two output characters; the table holds
// both, first character in the low byte, so that a little-endian store of the
// 16-bit value writes them in order.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
  std::array<std::uint16_t, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) {
    auto first = static_cast<unsigned char>(ALPHABET[i >> 6]);
    auto second = static_cast<unsigned char>(ALPHABET[i & 63]);
    table[i] = static_cast<std::uint16_t>(first | (second << 8));
  }
  return table;
}

constexpr auto PAIRS = make_pair_table();

static_assert(std::endian::native == std::endian::little, "the pair table assumes little-endian stores");

}  // namespace

char* base64_encode(const unsigned char* in, std::size_t size, char* out) {
  // Six input bytes give eight characters: read eight bytes big-endian (so the
  // loop stops while eight remain readable), cut the top 48 bits into four
  // 12-bit groups and store four character pairs at once.
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    word = __builtin_bswap64(word);
    std::uint64_t chars = std::uint64_t{PAIRS[(word >> 52) & 0xFFF]} |
                          std::uint64_t{PAIRS[(word >> 40) & 0xFFF]} << 16 |
                          std::uint64_t{PAIRS[(word >> 28) & 0xFFF]} << 32 |
                          std::uint64_t{PAIRS[(word >> 16) & 0xFFF]} << 48;
    std::memcpy(out, &chars, 8);
    in += 6;
    size -= 6;
    out += 8;
  }
  while (size >= 3) {
    unsigned group = unsigned{in[0]} << 16 | unsigned{in[1]} << 8 | in[2];
    std::uint16_t first = PAIRS[group >> 12], second = PAIRS[group & 0xFFF];
    std::memcpy(out, &first, 2);
    std::memcpy(out + 2, &second, 2);
    in += 3;
    size -= 3;
    out += 4;
  }
  if (size > 0) {
    unsigned group = unsigned{in[0]} << 16 | (size == 2 ? unsigned{in[1]} << 8 : 0u);
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 63];
    out[2] = size == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string text(base64_length(bytes.size()), '\0');
  base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data());
  return text;
}

}  // namespace tavrel::server
