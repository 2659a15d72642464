// Reads the RIFF/WAVE stream that FFmpeg writes to a pipe, piece by piece as
// it arrives. The stream's sizes are placeholders (a pipe cannot be rewound),
// so everything after the header of the "data" chunk is sample data, up to
// the end of the stream. The header is searched for "data" within its first
// megabyte; a "fmt " chunk must come before it.
#pragma once

#include <cstddef>
#include <vector>

#include "audio/decoding/ffmpeg_front_end.hpp"

namespace tavrel::audio {

class WaveStreamReader {
 public:
  // Fills `pcm`: its format once the "fmt " chunk is read, its bytes as the
  // data arrives. `pcm` must outlive the reader.
  explicit WaveStreamReader(DecodedPcm& pcm) : pcm_(pcm) {}

  // Takes the next `size` bytes of the stream. Throws OtherFailure when the
  // stream is not WAVE, its format is not one asked for (8-, 16- or 32-bit
  // integers, 32-bit floats, at least one channel and 1 Hz), or no "data"
  // chunk starts within the header's limit.
  void feed(const std::byte* data, std::size_t size);

  // True once the sample data has begun.
  bool saw_data() const { return in_data_; }

 private:
  void parse_header();
  void read_format(const std::byte* format, std::uint32_t size);

  DecodedPcm& pcm_;
  std::vector<std::byte> header_;
  bool in_data_ = false;
};

}  // namespace tavrel::audio
