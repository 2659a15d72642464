/*
 * Recognises an audio file by its first bytes, builds the matching TagLib file over a checked
 * stream and hands out the tag stores it holds. Both constructors end in open(), which sniffs the
 * format, takes the MP4 lock where needed and builds file_. The store accessors and save() then
 * cast file_ by format_, so the two must agree for the object's whole life. TagLib does not throw
 * when a read or write fails, so the stream's failure() is asked after its work and turned into an
 * exception.
 */
#include "tags/tag_file.hpp"

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <type_traits>

#include "audio/decoding/audio_formats.hpp"
#include "base/failure.hpp"

namespace tavrel::tags {
namespace {

using TagLib::ByteVector;

// An AIFF file whose chunks can be read and replaced: TagLib keeps only the
// ID3 chunk of AIFF, and the text chunks (NAME, AUTH, ...) to its base.
class AiffFile : public TagLib::RIFF::AIFF::File {
 public:
  using TagLib::RIFF::AIFF::File::File;
  using TagLib::RIFF::File::chunkCount;
  using TagLib::RIFF::File::chunkData;
  using TagLib::RIFF::File::chunkName;
  using TagLib::RIFF::File::removeChunk;
  using TagLib::RIFF::File::setChunkData;
};

// FLAC and MPEG files read ID3v2 frames: TagLib 2.0 takes the frame factory
// last and optional, 1.13 wants it second (2.0 still takes it so, deprecated).
// Both build the same file with the default factory; audio properties are
// not read.
template <typename FileType>
std::unique_ptr<TagLib::File> open_with_frames(TagLib::IOStream* stream) {
  // The three-argument form compiles only where the frame factory comes last, so this test picks
  // the branch at compile time and the other is discarded for that FileType.
  if constexpr (std::is_constructible_v<FileType, TagLib::IOStream*, bool,
                                        TagLib::AudioProperties::ReadStyle>) {
    return std::make_unique<FileType>(stream, false, TagLib::AudioProperties::Average);
  } else {
    return std::make_unique<FileType>(stream, TagLib::ID3v2::FrameFactory::instance(), false,
                                      TagLib::AudioProperties::Average);
  }
}

// A range that runs past the end is no match, so sniff() may test any offset of a short or empty
// file.
bool starts_with(const ByteVector& data, std::size_t at, std::string_view text) {
  if (data.size() < at + text.size()) return false;
  return std::string_view(data.data() + at, text.size()) == text;
}

unsigned byte_at(const ByteVector& data, std::size_t at) {
  return at < data.size() ? static_cast<unsigned char>(data[static_cast<unsigned int>(at)]) : 0u;
}

// An MPEG audio frame header at `at`: 11 bits of sync, a version that is not
// reserved, a layer (layer bits 00 are ADTS's, raw AAC).
bool mpeg_frame_at(const ByteVector& data, std::size_t at) {
  // FF FB passes: FB & E0 is E0, the version bits are 3 and the layer bits are 1. FF F1, an ADTS
  // header, fails because its layer bits are 0.
  const unsigned first = byte_at(data, at), second = byte_at(data, at + 1);
  return data.size() >= at + 2 && first == 0xFF && (second & 0xE0) == 0xE0 && ((second >> 3) & 3) != 1 &&
         ((second >> 1) & 3) != 0;
}

// The mask F6 keeps four sync bits and the two layer bits, and ignores the version and checksum
// bits: F1 and F9 both give F0, while the FB of an MP3 frame gives F2.
bool adts_frame_at(const ByteVector& data, std::size_t at) {
  return data.size() >= at + 2 && byte_at(data, at) == 0xFF && (byte_at(data, at + 1) & 0xF6) == 0xF0;
}

// Signatures at fixed offsets come first, an ID3v2 tag is stepped over to reach the audio, and the
// two-byte frame sync, the weakest sign, comes last. After nullopt, sniff_file() may still go by
// the name.
std::optional<TagFormat> sniff(CheckedFileStream& stream) {
  // The first page of an Ogg stream: 27 bytes, up to 255 lacing values, and
  // the start of the first packet, which names the codec.
  stream.seek(0);
  const ByteVector head = stream.readBlock(27 + 255 + 16);
  if (starts_with(head, 0, "fLaC")) return TagFormat::flac;
  if (starts_with(head, 0, "OggS") && head.size() > 27) {
    // Byte 26 counts the lacing values, and the packet starts right after them: at 28 with one
    // value, at 282 at most, where the 16 further bytes read still hold either codec's signature.
    const std::size_t packet = 27 + byte_at(head, 26);
    if (starts_with(head, packet, "\x01vorbis")) return TagFormat::ogg_vorbis;
    if (starts_with(head, packet, "OpusHead")) return TagFormat::ogg_opus;
    return std::nullopt;
  }
  if (starts_with(head, 0, "RIFF") && starts_with(head, 8, "WAVE")) return TagFormat::wav;
  if (starts_with(head, 0, "FORM") && (starts_with(head, 8, "AIFF") || starts_with(head, 8, "AIFC"))) {
    return TagFormat::aiff;
  }
  if (starts_with(head, 4, "ftyp")) return TagFormat::mp4;
  if (starts_with(head, 0, "ID3") && head.size() >= 10) {
    // An ID3v2 tag before the audio: FLAC or MPEG audio may follow it.
    const long long size = (static_cast<long long>(byte_at(head, 6) & 0x7F) << 21) |
                           ((byte_at(head, 7) & 0x7F) << 14) | ((byte_at(head, 8) & 0x7F) << 7) |
                           (byte_at(head, 9) & 0x7F);
    // Each size byte carries 7 bits, so 00 00 02 01 is 2 * 128 + 1 = 257. The size counts neither
    // the 10-byte header nor the footer that flag 0x10 announces: what follows the tag is at 267,
    // or at 277 with a footer.
    const long long footer = (byte_at(head, 5) & 0x10) != 0 ? 10 : 0;
    stream.seek(static_cast<StreamOffset>(10 + size + footer));
    const ByteVector after = stream.readBlock(4);
    if (starts_with(after, 0, "fLaC")) return TagFormat::flac;
    if (adts_frame_at(after, 0)) return std::nullopt;
    return TagFormat::mp3;
  }
  if (mpeg_frame_at(head, 0)) return TagFormat::mp3;
  return std::nullopt;
}

// Guards TagLib 2.0's MP4 item factory, which is shared and fills its tables
// lazily (1.13 has constant tables; the lock costs it nothing that matters).
std::recursive_mutex& mp4_lock() {
  // The lock is recursive because a thread may open a second MP4 file while it still holds the
  // first; a plain mutex would deadlock there.
  static std::recursive_mutex lock;
  return lock;
}

std::optional<TagFormat> sniff_file(CheckedFileStream& stream, const std::filesystem::path& path) {
  std::optional<TagFormat> format = sniff(stream);
  // MPEG audio may begin with anything; its name is the best hint left.
  if (!format && audio::audio_file_extension(path.string()) == ".mp3") format = TagFormat::mp3;
  // A failed read can look like an unknown format, so the failure is thrown before the result is
  // used.
  if (const auto& failure = stream.failure()) throw OtherFailure(failure->message);
  return format;
}

}  // namespace

const char* tag_format_name(TagFormat format) {
  switch (format) {
    case TagFormat::flac: return "FLAC";
    case TagFormat::ogg_vorbis: return "Ogg Vorbis";
    case TagFormat::ogg_opus: return "Ogg Opus";
    case TagFormat::mp3: return "MP3";
    case TagFormat::mp4: return "MP4";
    case TagFormat::wav: return "WAV";
    case TagFormat::aiff: return "AIFF";
  }
  return "unknown";
}

std::optional<TagFormat> sniff_tag_format(const std::filesystem::path& path) {
  CheckedFileStream stream(path, StreamAccess::read);
  return sniff_file(stream, path);
}

TagFile::TagFile(const std::filesystem::path& path, StreamAccess access)
    : path_(path), stream_(std::make_unique<CheckedFileStream>(path, access)) {
  open();
}

TagFile::TagFile(int descriptor, const std::filesystem::path& name, StreamAccess access)
    : path_(name), stream_(std::make_unique<CheckedFileStream>(descriptor, name, access)) {
  open();
}

// Runs as the last step of both constructors. If it throws, ~TagFile() does not run, but the
// members already built are destroyed, which releases the stream and the MP4 lock.
void TagFile::open() {
  const std::filesystem::path& path = path_;
  const std::optional<TagFormat> format = sniff_file(*stream_, path);
  if (!format) throw ValueFailure(path.string() + " is not a file whose tags Tavrel reads");
  format_ = *format;
  // Taken before the MP4 file is built, since reading its items already uses the shared factory.
  if (format_ == TagFormat::mp4) mp4_guard_ = std::unique_lock<std::recursive_mutex>(mp4_lock());
  stream_->seek(0);
  TagLib::IOStream* stream = stream_.get();
  // Every format must set file_, which is used below without a null test, and to the class that
  // the accessors and save() cast to. TagLib does not take ownership of the stream.
  switch (format_) {
    case TagFormat::flac: file_ = open_with_frames<TagLib::FLAC::File>(stream); break;
    case TagFormat::ogg_vorbis: file_ = std::make_unique<TagLib::Ogg::Vorbis::File>(stream, false); break;
    case TagFormat::ogg_opus: file_ = std::make_unique<TagLib::Ogg::Opus::File>(stream, false); break;
    case TagFormat::mp3: file_ = open_with_frames<TagLib::MPEG::File>(stream); break;
    case TagFormat::mp4: file_ = std::make_unique<TagLib::MP4::File>(stream, false); break;
    case TagFormat::wav: file_ = std::make_unique<TagLib::RIFF::WAV::File>(stream, false); break;
    case TagFormat::aiff: file_ = std::make_unique<AiffFile>(stream, false); break;
  }
  if (const auto& failure = stream_->failure()) throw OtherFailure(failure->message);
  if (!file_->isValid()) {
    throw OtherFailure("TagLib cannot read the tags of " + path.string() + " as a " +
                       tag_format_name(format_) + " file");
  }
  // Asks for an existing tag only, so that an empty one TagLib keeps ready does not count as held
  // by the file.
  if (const TagLib::ID3v2::Tag* tag = id3v2(StoreUse::existing)) {
    id3v2_version_read_ = static_cast<int>(tag->header()->majorVersion());
  }
}

// Defined here, where TagLib::File is a complete type that unique_ptr can delete. Members go in
// reverse order of declaration: file_ first, then the stream it works through, then the MP4 lock.
TagFile::~TagFile() = default;

// An Ogg Vorbis or Opus stream must have a comment header, so `use` changes nothing there. A FLAC
// file may lack the block, and xiphComment(true) then makes an empty one.
TagLib::Ogg::XiphComment* TagFile::xiph_comment(StoreUse use) {
  switch (format_) {
    case TagFormat::flac: {
      auto& flac = static_cast<TagLib::FLAC::File&>(*file_);
      return use == StoreUse::create || flac.hasXiphComment() ? flac.xiphComment(true) : nullptr;
    }
    case TagFormat::ogg_vorbis: return static_cast<TagLib::Ogg::Vorbis::File&>(*file_).tag();
    case TagFormat::ogg_opus: return static_cast<TagLib::Ogg::Opus::File&>(*file_).tag();
    default: return nullptr;
  }
}

TagLib::ID3v2::Tag* TagFile::id3v2(StoreUse use) {
  const bool create = use == StoreUse::create;
  switch (format_) {
    case TagFormat::mp3: {
      auto& mpeg = static_cast<TagLib::MPEG::File&>(*file_);
      return create || mpeg.hasID3v2Tag() ? mpeg.ID3v2Tag(true) : nullptr;
    }
    case TagFormat::flac: {
      auto& flac = static_cast<TagLib::FLAC::File&>(*file_);
      return flac.hasID3v2Tag() ? flac.ID3v2Tag(false) : nullptr;
    }
    case TagFormat::wav: {
      auto& wav = static_cast<TagLib::RIFF::WAV::File&>(*file_);
      // ID3v2Tag() gives a tag whether or not the file had one, so only hasID3v2Tag() tells an
      // existing tag from an empty one.
      return create || wav.hasID3v2Tag() ? wav.ID3v2Tag() : nullptr;
    }
    case TagFormat::aiff: {
      auto& aiff = static_cast<AiffFile&>(*file_);
      return create || aiff.hasID3v2Tag() ? aiff.tag() : nullptr;
    }
    default: return nullptr;
  }
}

TagLib::ID3v1::Tag* TagFile::id3v1() {
  switch (format_) {
    case TagFormat::mp3: {
      auto& mpeg = static_cast<TagLib::MPEG::File&>(*file_);
      return mpeg.hasID3v1Tag() ? mpeg.ID3v1Tag(false) : nullptr;
    }
    case TagFormat::flac: {
      auto& flac = static_cast<TagLib::FLAC::File&>(*file_);
      return flac.hasID3v1Tag() ? flac.ID3v1Tag(false) : nullptr;
    }
    default: return nullptr;
  }
}

TagLib::APE::Tag* TagFile::ape() {
  if (format_ != TagFormat::mp3) return nullptr;
  auto& mpeg = static_cast<TagLib::MPEG::File&>(*file_);
  return mpeg.hasAPETag() ? mpeg.APETag(false) : nullptr;
}

TagLib::MP4::Tag* TagFile::mp4_items() {
  return format_ == TagFormat::mp4 ? static_cast<TagLib::MP4::File&>(*file_).tag() : nullptr;
}

TagLib::RIFF::Info::Tag* TagFile::riff_info(StoreUse use) {
  if (format_ != TagFormat::wav) return nullptr;
  auto& wav = static_cast<TagLib::RIFF::WAV::File&>(*file_);
  return use == StoreUse::create || wav.hasInfoTag() ? wav.InfoTag() : nullptr;
}

TagLib::FLAC::File* TagFile::flac_file() {
  return format_ == TagFormat::flac ? &static_cast<TagLib::FLAC::File&>(*file_) : nullptr;
}

std::vector<ByteVector> TagFile::aiff_chunks(const char* id) {
  std::vector<ByteVector> found;
  if (format_ != TagFormat::aiff) return found;
  auto& aiff = static_cast<AiffFile&>(*file_);
  for (unsigned int i = 0; i < aiff.chunkCount(); ++i) {
    if (aiff.chunkName(i) == ByteVector(id)) found.push_back(aiff.chunkData(i));
  }
  if (const auto& failure = stream_->failure()) throw OtherFailure(failure->message);
  return found;
}

void TagFile::set_aiff_chunk(const char* id, const ByteVector& data) {
  if (format_ != TagFormat::aiff) return;
  auto& aiff = static_cast<AiffFile&>(*file_);
  // Removing by name takes out duplicates too; setChunkData() alone would replace the first and
  // leave the others. Both calls write to the file, hence the failure check at the end.
  aiff.removeChunk(ByteVector(id));
  // TagLib adds a chunk of a name the file does not hold at its end.
  if (!data.isEmpty()) aiff.setChunkData(ByteVector(id), data);
  if (const auto& failure = stream_->failure()) throw OtherFailure(failure->message);
}

// Asks for existing stores only, so clearing creates none. The old tags stay on disk until save(),
// except for the AIFF text chunks: stopping between the two leaves an AIFF file partly cleared.
void TagFile::clear_tags() {
  if (TagLib::Ogg::XiphComment* comment = xiph_comment(StoreUse::existing)) {
    comment->removeAllFields();
    comment->removeAllPictures();
  }
  if (TagLib::FLAC::File* flac = flac_file()) flac->removePictures();
  if (TagLib::ID3v2::Tag* tag = id3v2(StoreUse::existing)) {
    // The tag's own list deletes its frames: a TagLib copy of it would
    // delete them once more. Take the pointers before removing them.
    const TagLib::ID3v2::FrameList& list = tag->frameList();
    const std::vector<TagLib::ID3v2::Frame*> frames(list.begin(), list.end());
    for (TagLib::ID3v2::Frame* frame : frames) tag->removeFrame(frame, true);
  }
  if (TagLib::ID3v1::Tag* tag = id3v1()) tag->setProperties(TagLib::PropertyMap());
  if (TagLib::APE::Tag* tag = ape()) {
    // A copy of the map, because removeItem() changes the tag's own map while the loop runs. The
    // MP4 and INFO stores below are handled alike.
    const TagLib::APE::ItemListMap items = tag->itemListMap();
    for (const auto& item : items) tag->removeItem(item.first);
  }
  if (TagLib::MP4::Tag* tag = mp4_items()) {
    const TagLib::MP4::ItemMap items = tag->itemMap();
    for (const auto& item : items) tag->removeItem(item.first);
  }
  if (TagLib::RIFF::Info::Tag* info = riff_info(StoreUse::existing)) {
    const TagLib::RIFF::Info::FieldListMap fields = info->fieldListMap();
    for (const auto& field : fields) info->removeField(field.first);
  }
  for (const char* id : {"NAME", "AUTH", "(c) ", "ANNO"}) set_aiff_chunk(id, ByteVector());
}

void TagFile::save(Id3v2Version version) {
  const auto id3v2_version = version == Id3v2Version::v3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
  bool saved = false;
  switch (format_) {
    case TagFormat::mp3:
      // StripNone leaves other kinds of tag in place, and DoNotDuplicate stops TagLib from copying
      // fields between ID3v1 and ID3v2, which could bring back fields a caller had removed from
      // one of them.
      saved = static_cast<TagLib::MPEG::File&>(*file_).save(
          TagLib::MPEG::File::AllTags, TagLib::File::StripNone, id3v2_version, TagLib::File::DoNotDuplicate);
      break;
    case TagFormat::wav:
      saved = static_cast<TagLib::RIFF::WAV::File&>(*file_).save(TagLib::RIFF::WAV::File::AllTags,
                                                                 TagLib::File::StripNone, id3v2_version);
      break;
    case TagFormat::aiff: saved = static_cast<AiffFile&>(*file_).save(id3v2_version); break;
    default: saved = file_->save(); break;
  }
  // When TagLib fails and the stream has a failure on record, flush_to_disk() still runs first, so
  // the general message below is reached only if that call returns.
  if (saved || stream_->failure()) {
    stream_->flush_to_disk();
  }
  if (!saved) throw OtherFailure("TagLib could not save the tags of " + path_.string());
}

}  // namespace tavrel::tags
