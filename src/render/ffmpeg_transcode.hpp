// The FFmpeg program's part in copies of compressed files: what the source
// is encoded with (ffprobe), the source decoded into a floating-point WAV
// file that the gain writer reads like any other, and the copy's samples
// encoded again with the source's codec at its bitrate.
//
// Every program runs as a Subprocess (an argument vector, no shell; files
// named "file:" + their absolute path, so no name is read as an option or a
// protocol) and never outlives the call. Each call stands alone: safe from
// several threads at once.
#pragma once

#include <filesystem>
#include <string>

#include "audio/interruption.hpp"

namespace tavrel::render {

// Where the FFmpeg programs are: found on PATH by the caller and passed in.
struct FfmpegPrograms {
  std::string ffmpeg;
  std::string ffprobe;
};

// A compressed encoding, as the source has it and the copy gets it again.
struct LossyCodec {
  std::string codec;    // FFmpeg's name of the source's codec: "mp3", "aac", "vorbis", "opus"
  std::string encoder;  // the encoder a copy is made with: "libmp3lame", "aac", "libvorbis", "libopus"
  std::string muxer;    // the container: "mp3", "ipod" (.m4a), "adts" (.aac), "ogg"
  long bitrate = 0;     // bits per second the copy is encoded at
  int sample_rate = 0;
  int channels = 0;
};

// The codec of the first audio stream of the file at `source`, whose name
// ends in `extension`. Throws ValueFailure for a codec Tavrel does not
// encode again (say, ALAC in an .m4a), OtherFailure when ffprobe fails.
LossyCodec probe_lossy_codec(const FfmpegPrograms& programs, const std::string& source,
                             const std::string& extension, const audio::Interruption& stop);

// Decodes the first audio stream of `source` into `wav` (an existing file,
// truncated) as 32-bit floating-point WAV (RF64 when it would pass 4 GB),
// values beyond full scale kept. Throws OtherFailure with FFmpeg's own
// diagnostics when it fails, and what `stop` throws.
void decode_to_float_wav(const FfmpegPrograms& programs, const std::string& source,
                         const std::filesystem::path& wav, const audio::Interruption& stop);

// Encodes the WAV file `wav` into `output` (an existing file, truncated)
// with `codec`, keeping its rate and channels, with no tags (they are
// carried separately). Throws as decode_to_float_wav does.
void encode_from_wav(const FfmpegPrograms& programs, const std::filesystem::path& wav, const LossyCodec& codec,
                     const std::filesystem::path& output, const audio::Interruption& stop);

}  // namespace tavrel::render
