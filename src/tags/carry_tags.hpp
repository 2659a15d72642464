// Carries the tags of a source audio file over to its copy (a normalised or
// re-encoded one): every text field TagLib reads in any of the source's tag
// stores, unusual names included, and its pictures, written into the stores
// of the copy's own format (tag_file.hpp names the formats). Fields that
// describe the source's old levels or its old encoding (ReplayGain, R128,
// ...: stale_fields.hpp) are left out. Whatever the copy's writer put in its
// tags (libsndfile's title and artist, an encoder's name) is replaced, so
// that each field is there once, and each store of the copy says the same.
// Only tags are written: the audio data keeps its bytes.
//
// carry_tags is safe to call from several threads at once, for different
// copies.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::tags {

enum class TagFailureKind {
  source_unsupported,  // the source's format keeps no tags read here (raw AAC, ...); the copy is untouched
  source_unreadable,   // the source is missing, refused, or its tags are damaged; the copy is untouched
  copy_unsupported,    // the copy's format keeps no tags written here; the copy is untouched
  copy_not_written,    // the copy could not be opened for writing, or saving failed (a full disk, ...):
                       // it may be damaged, discard it
};

struct TagFailure {
  TagFailureKind kind;
  std::string message;
};

struct CarriedTags {
  std::size_t fields = 0;    // text fields the copy holds now, by name
  std::size_t pictures = 0;  // pictures the copy holds now
  // The source's stale fields, left out, by name ("REPLAYGAIN_TRACK_GAIN").
  std::vector<std::string> dropped;
  // What of the source the copy's format has no place for: field names the
  // copy's stores refuse, pictures of an image type it cannot hold.
  std::vector<std::string> no_place;
  // What of the source is neither text nor a picture, and is not carried
  // ("PRIV" frames, binary MP4 items, INFO fields of unknown meaning).
  std::vector<std::string> not_carried;
  std::optional<TagFailure> failure;  // none when the copy's tags were written and flushed to the disk

  bool ok() const { return !failure.has_value(); }
};

// Carries the tags of the file at `source` to the file at `copy`, which must
// be complete and closed by its writer. The copy's ID3v2 tags are written as
// version 2.3 when the source's were 2.2 or 2.3, else 2.4. Never throws:
// every failure is in the result.
CarriedTags carry_tags(const std::filesystem::path& source, const std::filesystem::path& copy);

}  // namespace tavrel::tags
