// The text fields of a tagged file, in TagLib's property names (TITLE,
// ARTIST, REPLAYGAIN_TRACK_GAIN, MY_OWN_KEY, ...), whatever stores the format
// keeps them in: read from all of them as one map, written to each as far as
// it can hold them. Beside TagLib's property maps this reads and writes the
// stores those maps miss on one TagLib version or both: RIFF INFO fields of
// WAV, the text chunks of AIFF, MP4 freeform items.
//
// Functions of one TagFile; the same thread rules.
#pragma once

#include <taglib/tpropertymap.h>

#include <string>
#include <vector>

#include "tags/tag_file.hpp"

namespace tavrel::tags {

struct TextFields {
  // Every field, upper-case name to values. Where stores disagree, the
  // first one read wins: ID3v2, then APE, then ID3v1 (MP3); ID3v2, then
  // INFO (WAV); ID3v2, then the text chunks (AIFF); Vorbis comments, then
  // ID3v2, then ID3v1 (FLAC).
  TagLib::PropertyMap fields;
  // What the stores hold that is not text, as TagLib names it ("APIC" and
  // "PRIV" frames, "covr" and binary MP4 items, ...), pictures included.
  std::vector<std::string> other_data;
};

// Reads the text fields of every store of `file`. Throws OtherFailure when
// reading the file fails.
TextFields read_text_fields(TagFile& file);

struct WrittenFields {
  // The names of fields no store of the format could take.
  std::vector<std::string> refused;
};

// Writes `fields` into the stores of `file` that the format keeps text in,
// creating them: Vorbis comments (FLAC, Ogg); ID3v2 (MP3, AIFF), with the
// AIFF text chunks for what they hold; ID3v2 and INFO for what it holds
// (WAV); MP4 items, with freeform "----:com.apple.iTunes:NAME" items for the
// names MP4 has no item for. A field already in a store is replaced; others
// are left as they are (empty the file first for exactly `fields`).
// Throws OtherFailure when writing an AIFF chunk fails.
WrittenFields write_text_fields(TagFile& file, const TagLib::PropertyMap& fields);

}  // namespace tavrel::tags
