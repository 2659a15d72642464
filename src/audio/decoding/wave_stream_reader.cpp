#include "audio/decoding/wave_stream_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

// Header bytes taken in before giving up on finding the "data" chunk.
constexpr std::size_t kMaxHeader = 1 << 20;
// About this many bytes to a piece of the samples, rounded down to whole
// frames (one frame at least).
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

std::uint32_t read_le32(const std::byte* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t read_le16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(p[0]) |
                                    (static_cast<std::uint32_t>(p[1]) << 8));
}

}  // namespace

void WaveStreamReader::feed(const std::byte* data, std::size_t size) {
  if (in_data_) {
    pcm_.data.append(data, size);
    return;
  }
  header_.insert(header_.end(), data, data + size);
  parse_header();
}

void WaveStreamReader::parse_header() {
  if (header_.size() < 12) return;
  if (std::memcmp(header_.data(), "RIFF", 4) != 0 ||
      std::memcmp(header_.data() + 8, "WAVE", 4) != 0) {
    throw OtherFailure("FFmpeg did not deliver WAVE data");
  }
  std::size_t at = 12;
  while (header_.size() >= at + 8) {
    const std::byte* chunk = header_.data() + at;
    std::uint32_t size = read_le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (pcm_.sample_width == 0) throw OtherFailure("FFmpeg delivered no format before its data");
      in_data_ = true;
      const std::size_t frame = static_cast<std::size_t>(pcm_.channels) * static_cast<std::size_t>(pcm_.sample_width);
      pcm_.data = PcmPieces(std::max<std::size_t>(kPieceBytes / frame, 1) * frame);
      pcm_.data.append(header_.data() + at + 8, header_.size() - (at + 8));
      header_.clear();
      header_.shrink_to_fit();
      return;
    }
    std::size_t next = at + 8 + size + (size & 1);
    if (next > kMaxHeader) throw OtherFailure("FFmpeg's WAVE header is too long");
    if (header_.size() < next) return;
    if (std::memcmp(chunk, "fmt ", 4) == 0) read_format(chunk + 8, size);
    at = next;
  }
}

void WaveStreamReader::read_format(const std::byte* format, std::uint32_t size) {
  if (size < 16) throw OtherFailure("FFmpeg's WAVE format chunk is too short");
  std::uint16_t tag = read_le16(format);
  int channels = read_le16(format + 2);
  std::uint32_t rate = read_le32(format + 4);
  int bits = read_le16(format + 14);
  // WAVE_FORMAT_EXTENSIBLE names its real format in the first two bytes of
  // the sub-format GUID, at offset 24 of the chunk.
  if (tag == 0xFFFE && size >= 26) tag = read_le16(format + 24);
  // 1: integer PCM; 3: IEEE floats.
  const bool floating = tag == 3 && bits == 32;
  if (!floating && (tag != 1 || (bits != 8 && bits != 16 && bits != 32))) {
    throw OtherFailure("FFmpeg delivered audio in an unexpected format (format " +
                       std::to_string(tag) + ", " + std::to_string(bits) + " bits)");
  }
  if (channels < 1 || rate < 1 || rate > 0x7fffffffu) {
    throw OtherFailure("FFmpeg delivered " + std::to_string(channels) + " channels at " +
                       std::to_string(rate) + " Hz");
  }
  pcm_.channels = channels;
  pcm_.frame_rate = static_cast<int>(rate);
  pcm_.sample_width = bits / 8;
  pcm_.floating = floating;
}

}  // namespace tavrel::audio
