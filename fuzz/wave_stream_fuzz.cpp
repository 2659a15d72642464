// Fuzzes the reader of FFmpeg's piped WAVE stream: any bytes, fed in pieces
// of any sizes, must end in an OtherFailure or in a well-formed result, and
// the result must not depend on how the stream was cut into pieces. The PCM
// it delivers then goes through scale_pcm_samples, whose values are checked
// against what its header promises.
//
// Input layout: the stream first; its last bytes (taken by
// FuzzedDataProvider from the end) seed the piece sizes and may ask for a
// long fill of one byte value after the stream, which reaches the reader's
// one-megabyte header limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "audio/decoding/ffmpeg_front_end.hpp"
#include "audio/decoding/wave_stream_reader.hpp"
#include "base/failure.hpp"
#include "fuzz_check.hpp"

namespace {

using tavrel::audio::DecodedPcm;
using tavrel::audio::WaveStreamReader;

// The header's search limit for the "data" chunk.
constexpr std::size_t kHeaderLimit = std::size_t{1} << 20;

struct Outcome {
  bool failed = false;  // an OtherFailure was thrown
  bool saw_data = false;
  DecodedPcm pcm;
};

// Feeds `stream` in pieces whose sizes come from `cuts` (none: all at once).
// Pieces of size 0 are fed too.
Outcome read_stream(const std::vector<std::byte>& stream, const std::vector<std::size_t>& cuts) {
  Outcome outcome;
  WaveStreamReader reader(outcome.pcm);
  try {
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      if (at >= stream.size()) break;
      std::size_t n = std::min(cut, stream.size() - at);
      reader.feed(stream.data() + at, n);
      at += n;
    }
    if (at < stream.size()) reader.feed(stream.data() + at, stream.size() - at);
  } catch (const tavrel::OtherFailure&) {
    outcome.failed = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    FUZZ_CHECK(false, "the reader throws only OtherFailure");
  }
  outcome.saw_data = reader.saw_data();
  return outcome;
}

void check_scaled(std::span<const std::byte> bytes, int width, bool floating) {
  const bool valid_width = (width == 1 || width == 2 || width == 4) && (!floating || width == 4);
  const bool whole = valid_width && bytes.size() % static_cast<std::size_t>(width) == 0;
  tavrel::audio::SampleVector values;
  try {
    values = tavrel::audio::scale_pcm_samples(bytes, width, floating);
  } catch (const tavrel::ValueFailure&) {
    FUZZ_CHECK(!whole, "scale_pcm_samples refuses only bad widths and partial samples");
    return;
  }
  FUZZ_CHECK(whole, "scale_pcm_samples refuses bad widths and partial samples");
  const auto n = bytes.size() / static_cast<std::size_t>(width);
  FUZZ_CHECK(values.size() == n, "one value per sample");
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* p = in + i * static_cast<std::size_t>(width);
    float expected;
    if (floating) {
      std::memcpy(&expected, p, 4);
      FUZZ_CHECK(std::memcmp(&expected, &values[i], 4) == 0, "floats are taken bit for bit");
      continue;
    }
    switch (width) {
      case 1:
        expected = static_cast<float>(p[0]) / 128.0f - 1.0f;
        break;
      case 2:
        expected = static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) / 32768.0f;
        break;
      default: {
        std::uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        expected = static_cast<float>(static_cast<std::int32_t>(u)) / 2147483648.0f;
      }
    }
    FUZZ_CHECK(values[i] == expected, "integer samples scale as the header says");
    FUZZ_CHECK(values[i] >= -1.0f && values[i] <= 1.0f, "integer samples stay within full scale");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto piece_seed = fdp.ConsumeIntegral<std::uint32_t>();
  const auto fill_request = fdp.ConsumeIntegral<std::uint8_t>();
  const auto fill_units = fdp.ConsumeIntegral<std::uint8_t>();
  const auto fill_value = fdp.ConsumeIntegral<std::uint8_t>();
  const auto scale_width = fdp.ConsumeIntegralInRange<int>(-1, 5);
  const bool scale_floating = fdp.ConsumeBool();
  std::vector<std::byte> stream;
  for (std::uint8_t b : fdp.ConsumeRemainingBytes<std::uint8_t>()) stream.push_back(std::byte{b});
  // Rarely, a long fill, up to a little past the header limit, in large
  // pieces (a pipe read may take a megabyte at once). Only where the header
  // is still open after the stream: elsewhere it would only cost time.
  std::size_t fill = 0;
  if (fill_request == 0xA7 && stream.size() < kHeaderLimit) {
    const Outcome before_fill = read_stream(stream, {});
    if (!before_fill.failed && !before_fill.saw_data) fill = std::size_t{fill_units} % 144 * 8192 + 4096;
  }
  if (fill > 0) stream.insert(stream.end(), fill, std::byte{fill_value});

  // Piece sizes: small and large ones from a simple generator, 256 KiB
  // across a fill.
  std::vector<std::size_t> cuts;
  {
    std::uint32_t state = piece_seed | 1;
    std::size_t covered = 0;
    const std::size_t small_part = stream.size() - fill;
    while (covered < small_part) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::size_t cut = (state & 3) == 0 ? state >> 20 : (state >> 8) % 17;
      cuts.push_back(cut);
      covered += cut;
    }
    while (covered < stream.size()) {
      cuts.push_back(std::size_t{1} << 18);
      covered += std::size_t{1} << 18;
    }
  }

  const Outcome pieces = read_stream(stream, cuts);
  const Outcome whole = read_stream(stream, {});

  FUZZ_CHECK(pieces.failed == whole.failed, "failing does not depend on the pieces");
  FUZZ_CHECK(pieces.saw_data == whole.saw_data, "finding the data does not depend on the pieces");
  if (!pieces.failed) {
    FUZZ_CHECK(pieces.pcm.data == whole.pcm.data, "the samples do not depend on the pieces");
    FUZZ_CHECK(pieces.pcm.channels == whole.pcm.channels && pieces.pcm.frame_rate == whole.pcm.frame_rate &&
                   pieces.pcm.sample_width == whole.pcm.sample_width &&
                   pieces.pcm.floating == whole.pcm.floating,
               "the format does not depend on the pieces");
  }
  if (whole.failed) return 0;

  if (!whole.saw_data) {
    FUZZ_CHECK(whole.pcm.data.empty(), "no samples before the data chunk");
    FUZZ_CHECK(stream.size() < kHeaderLimit + 8, "a data chunk starts within the header limit, or the reader fails");
    return 0;
  }

  const DecodedPcm& pcm = whole.pcm;
  const std::vector<std::byte> bytes = pcm.data.joined();
  // The pieces start on frames.
  const std::size_t frame = static_cast<std::size_t>(pcm.channels) * static_cast<std::size_t>(pcm.sample_width);
  FUZZ_CHECK(pcm.data.piece_bytes() % frame == 0, "every piece starts on a frame");
  FUZZ_CHECK(pcm.channels >= 1 && pcm.frame_rate >= 1, "at least one channel and 1 Hz");
  FUZZ_CHECK(pcm.sample_width == 1 || pcm.sample_width == 2 || pcm.sample_width == 4, "a width asked for");
  FUZZ_CHECK(!pcm.floating || pcm.sample_width == 4, "floats are 32-bit");
  // Everything after the data chunk's header is sample data.
  // RIFF header, a format chunk of at least 16 bytes, the data chunk header.
  FUZZ_CHECK(bytes.size() + 12 + 24 + 8 <= stream.size(), "the samples follow a RIFF header and a format");
  const std::size_t start = stream.size() - bytes.size();
  FUZZ_CHECK(std::memcmp(stream.data() + start - 8, "data", 4) == 0, "the samples follow a data chunk header");
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(start)),
             "the samples are the rest of the stream");

  std::span<const std::byte> samples(bytes);
  if (samples.size() > 65536) samples = samples.first(65536);
  const auto width = static_cast<std::size_t>(pcm.sample_width);
  check_scaled(samples.first(samples.size() - samples.size() % width), pcm.sample_width, pcm.floating);
  check_scaled(samples.first(std::min<std::size_t>(samples.size(), 4096)), scale_width, scale_floating);
  return 0;
}
