// The compressed-audio front end: decodes AAC, M4A, MP3 (anything FFmpeg
// reads) by running the FFmpeg program as a child process and collecting the
// PCM it writes.
//
// The program runs as a Subprocess (base/subprocess.hpp: an argument vector,
// never a shell, nothing inherited, always reaped); the input is named as
// "file:" + its absolute path, so no file name is read as an option or a
// protocol. Every call stands alone: safe from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/interruption.hpp"
#include "audio/large_memory.hpp"
#include "audio/decoding/pcm_pieces.hpp"

namespace tavrel::audio {

// False when the build has no front end (TAVREL_COMPRESSED=OFF).
bool front_end_built();

// The full path of the first executable regular file named `name` in the
// folders of PATH as it is now (the system's default search path when PATH
// is unset), or none. An empty entry of PATH means the working folder.
std::optional<std::string> find_executable(std::string_view name);

// The decoded PCM: samples, little-endian, channels interleaved frame by
// frame, in pieces that each start on a frame. FFmpeg is asked for 32-bit floats, so that values beyond full scale
// (which lossy decoders produce, and where inter-sample peaks matter most)
// survive; integer widths are read as well.
struct DecodedPcm {
  PcmPieces data;
  int frame_rate = 0;     // Hz, at least 1
  int channels = 0;       // at least 1
  int sample_width = 0;   // bytes per sample: 1 (unsigned), 2 or 4 (signed), or 4 (float)
  bool floating = false;  // IEEE floats, full scale at 1.0
};

// A decoder that delivers no audio for this long is taken to be stuck.
inline constexpr std::chrono::seconds kDecoderStallLimit{60};

// How a decode is watched while it runs.
struct DecodeWatch {
  // Asked several times a second; when it asks to stop, the child is
  // ended and what it throws is thrown.
  Interruption stop;
  // Told the bytes the decoded PCM holds whenever they grow, before they
  // are used; what it throws ends the decode (a memory budget refusing).
  std::function<void(std::size_t bytes)> holding;
  // A child that writes no audio for this long is ended, as a failure.
  std::chrono::milliseconds stall_limit = kDecoderStallLimit;
  // Told, after each piece of audio, the PCM's format and how many whole
  // frames have arrived.
  std::function<void(const DecodedPcm& pcm, std::size_t frames)> arrived;
};

// Runs `program` (a path found by find_executable) to decode the whole file at
// `path`. Throws OtherFailure on any failure: a program that cannot be started,
// an exit status other than 0 or a signal (the text is the tail of the
// program's own diagnostics), a child stalled beyond the watch's limit, or
// output that is not the PCM asked for. The child never outlives the call.
DecodedPcm decode_with_ffmpeg(const std::string& program, const std::string& path,
                              const DecodeWatch& watch = {});

// The last few lines of a run of FFmpeg's diagnostics (its stderr), on one
// line: what a failure of the program reports.
std::string ffmpeg_diagnostics_tail(const std::string& text);

// The samples of `bytes` at `sample_width` as floats with integer full scale
// at 1.0: each value v is first taken as a 32-bit float, then 1-byte values
// give v/128 - 1, 2-byte values v/32768 and 4-byte values v/2147483648 (so
// 2147483647 gives exactly 1.0). `floating` 4-byte samples are taken as they
// are, beyond full scale too. Throws ValueFailure for any other width or a
// byte count that is not a whole number of samples.
SampleVector scale_pcm_samples(std::span<const std::byte> bytes, int sample_width, bool floating = false);
// The same into `out`, which has room for one value per sample.
void scale_pcm_samples_into(std::span<const std::byte> bytes, int sample_width, bool floating, float* out);

}  // namespace tavrel::audio
