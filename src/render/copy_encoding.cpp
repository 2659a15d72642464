/*
 * Chooses the container, sample format and extension of a copy from the source's format code and
 * the wanted output. choose_encoding splits the code into container and subtype and refuses
 * subtypes that are neither plain samples nor a known lossy codec. choose_compressed_encoding
 * needs no format code; it also serves lossy sources that keep their format, so both kinds are
 * encoded again in the same way.
 */
#include "render/copy_encoding.hpp"

#include <sndfile.h>

#include <cstdio>

#include "base/failure.hpp"

namespace tavrel::render {

int sample_bits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
      return 32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return 0;
    default:
      return -1;
  }
}

namespace {

bool is_lossy(int subtype) {
  return subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS || subtype == SF_FORMAT_MPEG_LAYER_I ||
         subtype == SF_FORMAT_MPEG_LAYER_II || subtype == SF_FORMAT_MPEG_LAYER_III;
}

int integer_subtype(int bits) {
  switch (bits) {
    case 8:
      // FLAC stores signed samples, so an unsigned 8-bit source gets this subtype too.
      return SF_FORMAT_PCM_S8;
    case 16:
      return SF_FORMAT_PCM_16;
    case 32:
      return SF_FORMAT_PCM_32;
    default:
      return SF_FORMAT_PCM_24;
  }
}

}  // namespace

CopyEncoding choose_encoding(int source_format, const std::string& source_extension, OutputFormat output) {
  // The two masks leave out libsndfile's byte-order bits, so a copy in the same format uses the
  // container's default order.
  const int major = source_format & SF_FORMAT_TYPEMASK;
  const int subtype = source_format & SF_FORMAT_SUBMASK;
  const int bits = sample_bits(subtype);
  const bool lossy = is_lossy(subtype);
  // Lossy subtypes also have -1 bits, so they are let through here and each case below must give
  // them a depth of its own.
  if (bits < 0 && !lossy) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(subtype));
    throw ValueFailure(std::string("its sample encoding (libsndfile subtype ") + code +
                       ") is not one Tavrel writes: ask for a FLAC or WAV copy instead");
  }
  CopyEncoding encoding;
  switch (output) {
    case OutputFormat::same:
      if (lossy) return choose_compressed_encoding(source_extension, output);
      encoding.sndfile_format = major | subtype;
      encoding.extension = source_extension;
      encoding.integer_bits = bits;
      break;
    case OutputFormat::flac:
      // 8 and 16 stay; 32, 0 for floating point and -1 for lossy sources all become 24.
      encoding.integer_bits = (bits == 8 || bits == 16) ? bits : 24;
      encoding.sndfile_format = SF_FORMAT_FLAC | integer_subtype(encoding.integer_bits);
      encoding.extension = ".flac";
      break;
    case OutputFormat::wav:
      encoding.extension = ".wav";
      if (lossy) {
        encoding.integer_bits = 24;
        encoding.sndfile_format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
      } else {
        // Floating-point sources keep their subtype, with 0 bits.
        encoding.integer_bits = bits;
        // WAV's 8-bit samples are unsigned.
        encoding.sndfile_format = SF_FORMAT_WAV | (subtype == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : subtype);
      }
      break;
  }
  return encoding;
}

CopyEncoding choose_compressed_encoding(const std::string& source_extension, OutputFormat output) {
  CopyEncoding encoding;
  switch (output) {
    case OutputFormat::same:
      // The format describes the intermediate WAV, while the extension is that of the finished
      // copy: a ".mp3" source gives a float WAV format with the extension ".mp3", and reencode
      // marks the step between them.
      encoding.sndfile_format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      encoding.extension = source_extension;
      encoding.integer_bits = 0;
      encoding.reencode = true;
      break;
    case OutputFormat::flac:
      encoding.sndfile_format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
      encoding.extension = ".flac";
      encoding.integer_bits = 24;
      break;
    case OutputFormat::wav:
      encoding.sndfile_format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
      encoding.extension = ".wav";
      encoding.integer_bits = 24;
      break;
  }
  return encoding;
}

}  // namespace tavrel::render
