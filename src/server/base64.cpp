#include "server/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Groups of three bytes to four characters, eight bytes read at a time.
char* encode_portable(const unsigned char*& in, std::size_t& size, char* out) {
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
  return out;
}

#if defined(__x86_64__)

// 24 bytes to 32 characters per step with AVX2, after the method of Muła and
// Lemire ("Faster Base64 Encoding and Decoding Using AVX2 Instructions",
// 2018). Each 128-bit lane takes 12 bytes; the load starts 4 bytes early so
// that the upper lane's 12 bytes sit at its start.
__attribute__((target("avx2"))) __m256i split_into_sextets(__m256i input) {
  // Lane 0 holds its bytes at 4..15, lane 1 at 0..11; spread each group of
  // three into a 32-bit word as bytes (b1, b0, b2, b1).
  const __m256i spread = _mm256_shuffle_epi8(
      input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                             14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  // Move the four 6-bit fields of each word to the low bits of its bytes.
  const __m256i t0 = _mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

__attribute__((target("avx2"))) __m256i sextets_to_characters(__m256i sextets) {
  // Offsets to add per range: 0..25 -> 'A' (+65), 26..51 -> 'a' (+71),
  // 52..61 -> '0' (-4), 62 -> '+' (-19), 63 -> '/' (-16).
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19,
                                           -16, 0, 0, 65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4,
                                           -4, -19, -16, 0, 0);
  __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
  const __m256i above_upper = _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25));
  index = _mm256_sub_epi8(index, above_upper);
  return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

__attribute__((target("avx2"))) char* encode_avx2(const unsigned char*& in, std::size_t& size,
                                                  char* out) {
  if (size < 32) return out;
  // The first step cannot read 4 bytes before the input: load at the start
  // and move the words up by one instead.
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  block = _mm256_permutevar8x32_epi32(block, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  for (;;) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        sextets_to_characters(split_into_sextets(block)));
    in += 24;
    size -= 24;
    out += 32;
    // The next load reads in[-4 .. 27].
    if (size < 28) break;
    block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in - 4));
  }
  return out;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

}  // namespace

char* base64_encode(const unsigned char* in, std::size_t size, char* out) {
#if defined(__x86_64__)
  if (has_avx2()) out = encode_avx2(in, size, out);
#endif
  out = encode_portable(in, size, out);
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
