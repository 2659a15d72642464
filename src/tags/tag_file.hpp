// One audio file opened for its tags through TagLib, as the format its bytes
// say it is (its name does not count): FLAC, Ogg Vorbis, Ogg Opus, MP3, MP4
// (M4A/AAC), WAV or AIFF. It gives each format's own tag stores, creates the
// ones a format can hold, empties them all, and saves them in place through a
// checked stream (checked_file_stream.hpp), flushed to the disk.
//
// Nothing is written before save(), except the text chunks of an AIFF file,
// which are written as they are set. A TagFile belongs to one thread;
// different files may be opened on different threads at once. TagLib 2.0
// fills the tables of its one MP4 item factory on first use without a lock,
// so an MP4 TagFile holds a lock of this module from opening to destruction:
// MP4 files are handled one at a time (one thread may hold several).
#pragma once

#include <taglib/tbytevector.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tags/checked_file_stream.hpp"

namespace TagLib {
class File;
namespace APE {
class Tag;
}
namespace FLAC {
class File;
}
namespace ID3v1 {
class Tag;
}
namespace ID3v2 {
class Tag;
}
namespace MP4 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace RIFF::Info {
class Tag;
}
}  // namespace TagLib

namespace tavrel::tags {

enum class TagFormat { flac, ogg_vorbis, ogg_opus, mp3, mp4, wav, aiff };

// "FLAC", "Ogg Vorbis", ...: the format's name for messages.
const char* tag_format_name(TagFormat format);

// What the first bytes of the file at `path` say it is; nullopt for anything
// else (raw AAC, RF64, Ogg FLAC, ...). Throws NotFoundFailure or
// PermissionFailure when the file cannot be opened, OtherFailure when it
// cannot be read.
std::optional<TagFormat> sniff_tag_format(const std::filesystem::path& path);

// Whether a store is created when the file has none.
enum class StoreUse { existing, create };

// Which ID3v2 version save() writes.
enum class Id3v2Version { v3 = 3, v4 = 4 };

class TagFile {
 public:
  // Opens the file at `path` for its tags. Throws NotFoundFailure or
  // PermissionFailure when it cannot be opened as asked (a read-only file
  // for writing included), ValueFailure when it is of no format here,
  // OtherFailure when TagLib cannot read it as the format its bytes say.
  TagFile(const std::filesystem::path& path, StreamAccess access);
  // Opens the open file `descriptor` (opened for reading and writing when
  // `access` is read_write), which stays its owner's, as the file called
  // `name`: messages name it so, and an MPEG file that its first bytes do
  // not show is known by that name. Throws as above.
  TagFile(int descriptor, const std::filesystem::path& name, StreamAccess access);
  ~TagFile();
  TagFile(const TagFile&) = delete;
  TagFile& operator=(const TagFile&) = delete;

  TagFormat format() const { return format_; }
  const std::filesystem::path& path() const { return path_; }

  // The stores. Each is null for a format that has no such store, and with
  // StoreUse::existing also when the file held none when it was opened or
  // last saved (TagLib itself keeps empty stores ready); the file keeps
  // ownership. Vorbis comments: FLAC and Ogg. ID3v2: MP3, WAV, AIFF, and
  // FLAC (existing only). ID3v1: MP3 and FLAC (existing only). APE: MP3
  // (existing only). MP4 items: MP4, always there. RIFF INFO: WAV.
  TagLib::Ogg::XiphComment* xiph_comment(StoreUse use);
  TagLib::ID3v2::Tag* id3v2(StoreUse use);
  TagLib::ID3v1::Tag* id3v1();
  TagLib::APE::Tag* ape();
  TagLib::MP4::Tag* mp4_items();
  TagLib::RIFF::Info::Tag* riff_info(StoreUse use);
  // The FLAC file itself, for its picture blocks; null for other formats.
  TagLib::FLAC::File* flac_file();

  // The version of the ID3v2 tag the file held when it was opened (2, 3 or
  // 4), nullopt when it held none.
  std::optional<int> id3v2_version_read() const { return id3v2_version_read_; }

  // The data of the AIFF chunks called `id` ("NAME", "AUTH", "(c) ",
  // "ANNO"), in file order; empty for other formats.
  std::vector<TagLib::ByteVector> aiff_chunks(const char* id);
  // Replaces every AIFF chunk called `id` with one holding `data`, or
  // removes them when `data` is empty, at once. Does nothing for other
  // formats.
  void set_aiff_chunk(const char* id, const TagLib::ByteVector& data);

  // Empties every store the file has: text fields, pictures, everything
  // else a store holds.
  void clear_tags();

  // Writes every store back, leaving out those that are empty, with ID3v2
  // tags in `version`, and flushes the file to the disk. Throws OtherFailure
  // with the reason when TagLib refuses or a write fails (a full disk among
  // them); the file may then be damaged.
  void save(Id3v2Version version);

 private:
  // Reads the file through stream_ as what it is.
  void open();

  std::filesystem::path path_;
  TagFormat format_;
  std::unique_lock<std::recursive_mutex> mp4_guard_;  // taken for MP4 files, released last
  std::unique_ptr<CheckedFileStream> stream_;
  std::unique_ptr<TagLib::File> file_;  // reads and writes through stream_
  std::optional<int> id3v2_version_read_;
};

}  // namespace tavrel::tags
