// How a normalised copy is encoded: the container and sample format it is
// written in, chosen from the source's and the output format the user asked
// for. A pure decision on libsndfile's format codes; safe from any thread.
//
// Same format: the source's container and sample format (8/16/24/32-bit
// integer, 32/64-bit float). FLAC: 8- and 16-bit integer sources keep their
// depth; deeper, floating-point and lossy sources become 24-bit (FLAC holds no
// floats, and 24 bits hold more range than any converter delivers). WAV: the
// source's sample format (8-bit as WAV's unsigned 8-bit); lossy sources become
// 24-bit. A lossy source in its own format is encoded again with its codec
// (ffmpeg_transcode.hpp): the gain writer then writes 32-bit floating-point
// WAV for the encoder to read.
#pragma once

#include <string>

namespace tavrel::render {

enum class OutputFormat {
  same,  // the source's own container and sample format
  flac,  // FLAC, integer samples
  wav,   // WAV, the source's sample format
};

struct CopyEncoding {
  int sndfile_format = 0;  // libsndfile's major format | subtype the gain writer writes
  std::string extension;   // the copy's extension with its dot
  int integer_bits = 0;    // bits of an integer sample; 0 for floating point
  bool reencode = false;   // what the gain writer writes is encoded again with the source's codec
};

// Bits of an integer sample of libsndfile's `subtype` (SF_FORMAT_SUBMASK
// bits), 0 for floating point, -1 for an encoding (compressed or companded)
// that is not plain samples.
int sample_bits(int subtype);

// The encoding of a copy of a source that libsndfile reads with
// `source_format` (SF_INFO.format) and whose name ends in `source_extension`
// (as written; a same-format copy keeps it). Throws ValueFailure saying what
// is not available when the copy cannot be written: an encoding Tavrel does
// not write.
CopyEncoding choose_encoding(int source_format, const std::string& source_extension, OutputFormat output);

// The encoding of a copy of a compressed source that only FFmpeg decodes
// (MP3, AAC, M4A), whose name ends in `source_extension`: encoded again in
// its own format, or 24-bit FLAC or WAV.
CopyEncoding choose_compressed_encoding(const std::string& source_extension, OutputFormat output);

}  // namespace tavrel::render
