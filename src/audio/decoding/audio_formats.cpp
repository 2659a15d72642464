/*
 * Lookup takes two steps: audio_file_extension cuts and lower-cases the ending of a path, and
 * find_audio_format matches it byte for byte against a constant table, so an upper-case extension
 * passed straight to the second step finds nothing.
 */
#include "audio/decoding/audio_formats.hpp"

#include <array>

namespace tavrel::audio {
namespace {

constexpr std::array<AudioFormat, 9> kFormats = {{
    {".wav", Decoder::sndfile, "audio/wav"},
    {".flac", Decoder::sndfile, "audio/flac"},
    {".aif", Decoder::sndfile, "audio/aiff"},
    {".aiff", Decoder::sndfile, "audio/aiff"},
    {".ogg", Decoder::sndfile, "audio/ogg"},
    {".opus", Decoder::sndfile, "audio/ogg"},
    {".mp3", Decoder::ffmpeg, "audio/mpeg"},
    {".m4a", Decoder::ffmpeg, "audio/mp4"},
    {".aac", Decoder::ffmpeg, "audio/aac"},
}};

}  // namespace

std::span<const AudioFormat> audio_formats() { return kFormats; }

const AudioFormat* find_audio_format(std::string_view extension) {
  for (const AudioFormat& format : kFormats) {
    if (format.extension == extension) return &format;
  }
  return nullptr;
}

std::string audio_file_extension(std::string_view filepath) {
  const std::size_t slash = filepath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filepath : filepath.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Dots alone before the last dot do not count as a name: "..wav" gives "", while "a.b.WAV" goes
  // on and gives ".wav".
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return "";
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    // Only ASCII letters change, whatever the locale; other bytes, such as UTF-8 sequences, pass
    // through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace tavrel::audio
