// The pictures a tagged file holds (covers, artists, ...), read from and
// written to each format's own place for them: FLAC picture blocks, the
// METADATA_BLOCK_PICTURE fields of Ogg Vorbis comments, ID3v2 APIC frames
// (MP3, WAV, AIFF), MP4's covr item. TagLib 1.13 has no common interface for
// them; these functions are that interface.
//
// Functions of one TagFile; the same thread rules.
#pragma once

#include <taglib/tbytevector.h>
#include <taglib/tstring.h>

#include <string>
#include <vector>

#include "tags/tag_file.hpp"

namespace tavrel::tags {

struct CoverPicture {
  // The picture's role, as ID3v2 and FLAC number them (3: front cover).
  int type = 3;
  TagLib::String mime_type;  // "image/jpeg", ...
  TagLib::String description;
  TagLib::ByteVector data;  // the image file
  // Known to FLAC's picture blocks only; 0 where unknown.
  int width = 0;
  int height = 0;
  int color_depth = 0;
  int indexed_colors = 0;
};

// The pictures of `file`, in the order it keeps them. MP4 covers, which have
// no role, read as front covers.
std::vector<CoverPicture> read_pictures(TagFile& file);

// Adds `pictures` to `file`, after those it holds (empty the file first for
// exactly these). Returns a description of each picture the format has no
// place for ("picture 2, image/webp": MP4 holds JPEG, PNG, GIF and BMP
// only). MP4 keeps neither roles nor descriptions.
std::vector<std::string> write_pictures(TagFile& file, const std::vector<CoverPicture>& pictures);

}  // namespace tavrel::tags
