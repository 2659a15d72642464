// The audio formats Tavrel opens: one table of extensions, each with the
// decoder that reads it and its MIME type. Everything that asks "is this an
// audio file?" (the launch arguments, the upload filter, the decoder choice)
// or "what type is it?" (the local-file stream the page plays) reads this
// table; the page's file picker and the desktop entry are checked against it
// by the tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavrel::audio {

enum class Decoder {
  sndfile,  // libsndfile reads the file itself
  ffmpeg,   // the compressed-audio front end (the FFmpeg program)
};

struct AudioFormat {
  std::string_view extension;  // lower case, dot included: ".wav"
  Decoder decoder;
  std::string_view mime_type;  // as the service types the file for the browser
};

// Every format, in the order the user sees them listed.
std::span<const AudioFormat> audio_formats();

// The format of a lower-case extension with its dot, or nullptr.
const AudioFormat* find_audio_format(std::string_view extension);

// The lower-cased extension of the file named by `filepath`, dot included:
// the text of the final path component (after the last "/") from its last
// dot on. Empty when that component has no dot or only leading dots (".wav"
// as a whole name); a dot in a folder name never counts.
std::string audio_file_extension(std::string_view filepath);

}  // namespace tavrel::audio
