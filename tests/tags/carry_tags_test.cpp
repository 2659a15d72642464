// Tags carried from real sources to real copies, the way a normalised copy
// gets them: sources of every format made by FFmpeg or libsndfile (with what
// those cannot write added through TagLib), copies written as their writers
// write them (libsndfile with its own text fields, FFmpeg passing fields
// through), then carried. The copies are read back through our reader, and
// through libsndfile and ffprobe, which know nothing of it; their decoded
// samples are compared before and after.
#include "tags/carry_tags.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/privateframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_files.hpp"
#include "tags/cover_pictures.hpp"
#include "tags/stale_fields.hpp"
#include "tags/tag_file.hpp"
#include "tags/text_fields.hpp"
#include "test_support.hpp"

namespace tavrel::tags {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_ffmpeg;
using testing::TempFolder;
using testing::write_file;

// What every tagged source says, in one spelling or another.
const std::string kTitle = "Tavrel – take ü";
const std::string kArtist = "The Artist";
const std::string kAlbum = "An Album";
const std::string kNoteKey = "TAVREL_NOTE";  // a name no format has an item for
const std::string kNote = "carried as it is";
// What the copy's writer put in its tags, and which must not survive.
const std::string kWriters = "from the writer";

// The smallest PNG: 1x1, red.
std::string png_image() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
      0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D,
      0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TagLib::ByteVector bytes_of(const std::string& text) {
  return TagLib::ByteVector(text.data(), static_cast<unsigned int>(text.size()));
}

std::string text_of(const TagLib::String& text) { return text.to8Bit(true); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Runs `program` with `arguments` and returns its standard output.
std::string output_of(const std::string& program, const std::vector<std::string>& arguments) {
  const std::optional<std::string> found = audio::find_executable(program);
  if (!found) {
    ADD_FAILURE() << program << " is not installed";
    return "";
  }
  testing::Child child(*found, arguments);
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << ": " << child.err();
  return child.out();
}

// The tags ffprobe sees, from the container and the audio stream (a
// picture's stream has tags of its own), names in lower case (FFmpeg's
// spelling varies by format); a name may come more than once.
std::multimap<std::string, std::string> ffprobe_tags(const fs::path& path) {
  const std::string text =
      output_of("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "format_tags:stream_tags",
                            "-of", "default=nw=1", path.string()});
  std::multimap<std::string, std::string> tags;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("TAG:")) continue;
    const std::size_t equals = line.find('=');
    tags.emplace(lower(line.substr(4, equals - 4)), line.substr(equals + 1));
  }
  return tags;
}

// The title as libsndfile reads it, for the formats libsndfile reads.
std::optional<std::string> sndfile_title(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  const char* title = sf_get_string(file, SF_STR_TITLE);
  std::optional<std::string> result = title ? std::optional<std::string>(title) : std::nullopt;
  sf_close(file);
  return result;
}

enum class Decoder { sndfile, ffmpeg };

// The decoded samples of a file, as bytes: libsndfile's floats, or FFmpeg's
// 32-bit float output.
std::string decoded(const fs::path& path, Decoder decoder) {
  if (decoder == Decoder::ffmpeg) {
    return output_of("ffmpeg", {"-nostdin", "-v", "error", "-i", path.string(), "-f", "f32le", "-"});
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "libsndfile cannot read " << path << ": " << sf_strerror(nullptr);
    return "";
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
  sf_close(file);
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

// A half-second stereo tone written by libsndfile, with `strings` as its text
// fields (SF_STR_* to text), as the copy writer writes them.
void write_tone(const fs::path& path, int format, const std::map<int, std::string>& strings = {}) {
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 44100;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  for (const auto& [id, text] : strings) EXPECT_EQ(sf_set_string(file, id, text.c_str()), 0);
  const std::vector<float> samples = testing::sine(997, 44100, 22050, {0.3, 0.2});
  EXPECT_EQ(sf_writef_float(file, samples.data(), 22050), 22050);
  sf_close(file);
}

// FFmpeg's arguments for the fields every tagged source carries, the stale
// ones among them.
std::string metadata_arguments() {
  return "-metadata 'title=" + kTitle + "' -metadata 'artist=" + kArtist + "' -metadata 'album=" + kAlbum +
         "' -metadata '" + kNoteKey + "=" + kNote +
         "' -metadata 'REPLAYGAIN_TRACK_GAIN=-6.50 dB' -metadata 'REPLAYGAIN_TRACK_PEAK=0.988000'"
         " -metadata 'R128_TRACK_GAIN=-1234'";
}

// The audio of `tone` with a cover attached, for the formats whose FFmpeg
// muxer writes one.
std::string with_cover(const std::string& tone, const std::string& cover) {
  return "-i '" + tone + "' -i '" + cover +
         "' -map 0:a -map 1 -c:v copy -disposition:v attached_pic -metadata:s:v 'comment=Cover (front)'";
}

std::unique_ptr<TagLib::FLAC::Picture> flac_picture(const std::string& data, const std::string& mime) {
  auto picture = std::make_unique<TagLib::FLAC::Picture>();
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  picture->setMimeType(mime);
  picture->setDescription("front");
  picture->setData(bytes_of(data));
  return picture;
}

std::unique_ptr<TagLib::ID3v2::AttachedPictureFrame> id3_picture(const std::string& data,
                                                                 const std::string& mime) {
  auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
  frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  frame->setMimeType(mime);
  frame->setDescription("front");
  frame->setPicture(bytes_of(data));
  return frame;
}

void add_user_text(TagLib::ID3v2::Tag& tag, const std::string& name, const std::string& value) {
  tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String(name, TagLib::String::UTF8),
                                                              TagLib::StringList(value)));
}

// How a source of the table is made, and what it says.
struct SourceKind {
  const char* name;
  const char* file;
  // Whether it carries the common fields, the note, the stale fields and
  // the PNG cover; the plain libsndfile AIFF carries a title and an artist.
  bool full = true;
  // The ID3v2 version its copies with ID3 tags get.
  int id3v2_version = 4;
};

const SourceKind kSources[] = {
    {"FLAC_by_FFmpeg", "source.flac"},
    {"OggVorbis_by_FFmpeg", "source.ogg"},
    {"OggOpus_by_FFmpeg", "source.opus"},
    {"MP3_ID3v24", "source-24.mp3"},
    {"MP3_ID3v23_and_ID3v1", "source-23.mp3", true, 3},
    {"M4A_with_freeform_items", "source.m4a"},
    {"WAV_INFO_and_ID3", "source.wav"},
    {"AIFF_NAME_and_ID3", "source.aiff"},
    {"AIFF_text_chunks_by_libsndfile", "plain.aiff", false},
};

struct CopyKind {
  const char* name;
  const char* extension;
  Decoder decoder;
  bool has_id3 = false;
};

const CopyKind kCopies[] = {
    {"WAV", ".wav", Decoder::sndfile, true}, {"AIFF", ".aiff", Decoder::sndfile, true},
    {"FLAC", ".flac", Decoder::sndfile},     {"OggVorbis", ".ogg", Decoder::sndfile},
    {"OggOpus", ".opus", Decoder::sndfile},  {"MP3", ".mp3", Decoder::ffmpeg, true},
    {"M4A", ".m4a", Decoder::ffmpeg},
};

void PrintTo(const SourceKind& kind, std::ostream* out) { *out << kind.name; }
void PrintTo(const CopyKind& kind, std::ostream* out) { *out << kind.name; }

class CarryTagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::ffmpeg_program()) << "the tag tests need FFmpeg";
    folder_ = new TempFolder();
    write_tone(source("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_file(source("cover.png"), png_image());
  }

  // The source of the table called `name`, made on first use (CTest runs
  // each test in a process of its own).
  static std::string table_source(const std::string& name) {
    const std::string path = source(name);
    if (!fs::exists(path)) make_source(name, path);
    return path;
  }

  static void make_source(const std::string& name, const std::string& path) {
    const std::string tone = source("tone.wav"), cover = source("cover.png");
    const std::string fields = metadata_arguments();
    if (name == "source.flac") {
      run_ffmpeg(with_cover(tone, cover) + " " + fields + " '" + path + "'");
    } else if (name == "source.ogg" || name == "source.opus") {
      // FFmpeg's Ogg muxer writes no pictures: TagLib adds one.
      const bool opus = name == "source.opus";
      run_ffmpeg("-i '" + tone + "' -c:a " + (opus ? "libopus " : "libvorbis ") + fields + " '" + path + "'");
      std::unique_ptr<TagLib::File> file;
      TagLib::Ogg::XiphComment* comment = nullptr;
      if (opus) {
        auto* opus_file = new TagLib::Ogg::Opus::File(path.c_str());
        file.reset(opus_file);
        comment = opus_file->tag();
      } else {
        auto* vorbis_file = new TagLib::Ogg::Vorbis::File(path.c_str());
        file.reset(vorbis_file);
        comment = vorbis_file->tag();
      }
      comment->addPicture(flac_picture(png_image(), "image/png").release());
      ASSERT_TRUE(file->save());
    } else if (name == "source-24.mp3") {
      run_ffmpeg(with_cover(tone, cover) + " -c:a libmp3lame -id3v2_version 4 " + fields + " '" + path + "'");
    } else if (name == "source-23.mp3") {
      run_ffmpeg(with_cover(tone, cover) + " -c:a libmp3lame -id3v2_version 3 -write_id3v1 1 " + fields +
                 " '" + path + "'");
    } else if (name == "source.m4a") {
      // FFmpeg's MP4 muxer keeps only the fields iTunes has atoms for: the
      // rest are freeform items, as taggers write them.
      run_ffmpeg(with_cover(tone, cover) + " -c:a aac -metadata 'title=" + kTitle +
                 "' -metadata 'artist=" + kArtist + "' -metadata 'album=" + kAlbum + "' '" + path + "'");
      TagLib::MP4::File file(path.c_str());
      auto item = [&](const std::string& item_name, const std::string& value) {
        file.tag()->setItem("----:com.apple.iTunes:" + item_name,
                            TagLib::MP4::Item(TagLib::StringList(value)));
      };
      item(kNoteKey, kNote);
      item("replaygain_track_gain", "-6.50 dB");
      item("replaygain_track_peak", "0.988000");
      item("iTunNORM", " 00000A2B 00000A2B 00003C5D");
      ASSERT_TRUE(file.save());
    } else if (name == "source.wav") {
      // FFmpeg writes WAV fields as RIFF INFO; the rest goes in an ID3 chunk.
      run_ffmpeg("-i '" + tone + "' -c:a pcm_s16le -metadata 'title=" + kTitle +
                 "' -metadata 'artist=" + kArtist + "' '" + path + "'");
      TagLib::RIFF::WAV::File file(path.c_str());
      TagLib::ID3v2::Tag& tag = *file.ID3v2Tag();
      add_user_text(tag, kNoteKey, kNote);
      add_user_text(tag, "REPLAYGAIN_TRACK_GAIN", "-6.50 dB");
      add_user_text(tag, "replaygain_track_peak", "0.988000");
      tag.setAlbum(kAlbum);
      tag.addFrame(id3_picture(png_image(), "image/png").release());
      ASSERT_TRUE(file.save());
    } else if (name == "source.aiff") {
      run_ffmpeg(with_cover(tone, cover) + " -write_id3v2 1 " + fields + " '" + path + "'");
    } else if (name == "plain.aiff") {
      write_tone(path, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, {{SF_STR_TITLE, kTitle}, {SF_STR_ARTIST, kArtist}});
    } else {
      FAIL() << "no recipe for " << name;
    }
  }

  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static std::string source(const std::string& name) { return folder_->file(name); }

  // A copy of `kind` as its writer leaves it: libsndfile's own text fields,
  // or FFmpeg's, with stale fields passed through from a source.
  static void write_copy(const fs::path& path, const CopyKind& kind) {
    const std::string ext = kind.extension;
    const std::map<int, std::string> strings = {
        {SF_STR_TITLE, kWriters}, {SF_STR_ARTIST, kWriters}, {SF_STR_SOFTWARE, kWriters}};
    if (ext == ".wav") return write_tone(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, strings);
    if (ext == ".aiff") return write_tone(path, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, strings);
    if (ext == ".flac") return write_tone(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, strings);
    const std::string codec = ext == ".ogg"    ? "libvorbis"
                              : ext == ".opus" ? "libopus"
                              : ext == ".mp3"  ? "libmp3lame"
                                               : "aac";
    run_ffmpeg("-i '" + source("tone.wav") + "' -c:a " + codec + " -metadata 'title=" + kWriters +
               "' -metadata 'comment=" + kWriters + "' -metadata 'REPLAYGAIN_TRACK_GAIN=+3.00 dB' '" +
               path.string() + "'");
  }

  static TempFolder* folder_;
};

TempFolder* CarryTagsTest::folder_ = nullptr;

class FormatPairTest : public CarryTagsTest,
                       public ::testing::WithParamInterface<std::tuple<SourceKind, CopyKind>> {};

TEST_P(FormatPairTest, TagsAndPicturesGoAcrossStaleLoudnessDoesNotAndTheAudioKeepsItsSamples) {
  const auto& [from, to] = GetParam();
  TempFolder output;
  const fs::path copy = output.path() / (std::string(".copy.tavrel-0123456789abcdef") + to.extension);
  write_copy(copy, to);
  const std::string samples_before = decoded(copy, to.decoder);
  ASSERT_FALSE(samples_before.empty());

  const CarriedTags carried = carry_tags(table_source(from.file), copy);
  ASSERT_TRUE(carried.ok()) << carried.failure->message;
  EXPECT_TRUE(carried.no_place.empty()) << carried.no_place.front();
  EXPECT_TRUE(carried.not_carried.empty()) << carried.not_carried.front();

  // Read back through our reader, which looks in every store of the copy.
  TagFile file(copy, StreamAccess::read);
  const TextFields read = read_text_fields(file);
  const TagLib::PropertyMap& fields = read.fields;
  // One value each: the writer's fields were replaced, not joined.
  EXPECT_EQ(fields.value("TITLE"), TagLib::StringList(TagLib::String(kTitle, TagLib::String::UTF8)));
  EXPECT_EQ(fields.value("ARTIST"), TagLib::StringList(kArtist));
  for (const auto& [key, values] : fields) {
    EXPECT_EQ(stale_field(text_of(key)), StaleField::none) << text_of(key) << " is stale";
    for (const TagLib::String& value : values) EXPECT_NE(text_of(value), kWriters) << text_of(key);
  }
  EXPECT_EQ(read.other_data, std::vector<std::string>());
  if (from.full) {
    EXPECT_EQ(fields.value("ALBUM"), TagLib::StringList(kAlbum));
    EXPECT_EQ(fields.value(kNoteKey), TagLib::StringList(kNote));
    EXPECT_NE(std::find(carried.dropped.begin(), carried.dropped.end(), "REPLAYGAIN_TRACK_GAIN"),
              carried.dropped.end());
  } else {
    EXPECT_TRUE(carried.dropped.empty());
  }
  EXPECT_EQ(carried.fields, static_cast<std::size_t>(fields.size()));

  const std::vector<CoverPicture> pictures = read_pictures(file);
  ASSERT_EQ(pictures.size(), from.full ? 1u : 0u);
  EXPECT_EQ(carried.pictures, pictures.size());
  if (from.full) {
    EXPECT_TRUE(pictures[0].data == bytes_of(png_image()));
    EXPECT_EQ(pictures[0].type, 3);
    EXPECT_EQ(text_of(pictures[0].mime_type), "image/png");
  }

  // Each store of the copy says the same.
  if (to.has_id3) {
    TagLib::ID3v2::Tag* id3 = file.id3v2(StoreUse::existing);
    ASSERT_NE(id3, nullptr);
    EXPECT_EQ(text_of(id3->title()), kTitle);
    EXPECT_EQ(file.id3v2_version_read(), from.id3v2_version);
  }
  if (TagLib::RIFF::Info::Tag* info = file.riff_info(StoreUse::existing)) {
    EXPECT_EQ(text_of(info->fieldText("INAM")), kTitle);
    EXPECT_EQ(text_of(info->fieldText("IART")), kArtist);
    EXPECT_NE(text_of(info->fieldText("ISFT")), kWriters);
  }
  if (to.extension == std::string(".aiff")) {
    const std::vector<TagLib::ByteVector> names = file.aiff_chunks("NAME");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(std::string(names[0].data(), names[0].size()), kTitle);
    EXPECT_EQ(file.aiff_chunks("AUTH").size(), 1u);
  }

  // Read by others: libsndfile where it reads the format, and ffprobe.
  if (to.decoder == Decoder::sndfile) {
    EXPECT_EQ(sndfile_title(copy), kTitle);
  }
  const auto probed = ffprobe_tags(copy);
  EXPECT_EQ(probed.count("title"), 1u);
  if (probed.count("title") == 1) {
    EXPECT_EQ(probed.find("title")->second, kTitle);
  }
  for (const auto& [name, value] : probed) {
    EXPECT_FALSE(name.starts_with("replaygain") || name.starts_with("r128")) << name << "=" << value;
    EXPECT_NE(value, kWriters) << name;
  }

  EXPECT_TRUE(decoded(copy, to.decoder) == samples_before) << "the audio changed";
}

TEST_F(CarryTagsTest, ASourceWithoutTagsLeavesACopyWithoutTags) {
  // libsndfile writes no text fields unless it is given some.
  const std::string source = this->source("tone.wav");
  for (const CopyKind& to : kCopies) {
    SCOPED_TRACE(to.name);
    TempFolder output;
    const fs::path copy = output.path() / (std::string("copy") + to.extension);
    write_copy(copy, to);
    const std::string samples_before = decoded(copy, to.decoder);

    const CarriedTags carried = carry_tags(source, copy);
    ASSERT_TRUE(carried.ok()) << carried.failure->message;
    EXPECT_EQ(carried.fields, 0u);
    EXPECT_EQ(carried.pictures, 0u);

    TagFile file(copy, StreamAccess::read);
    EXPECT_TRUE(read_text_fields(file).fields.isEmpty());
    EXPECT_TRUE(read_pictures(file).empty());
    // Stores left empty are gone, not kept empty.
    EXPECT_EQ(file.id3v2(StoreUse::existing), nullptr);
    EXPECT_EQ(file.riff_info(StoreUse::existing), nullptr);
    EXPECT_TRUE(file.aiff_chunks("NAME").empty());
    for (const auto& [name, value] : ffprobe_tags(copy)) EXPECT_NE(value, kWriters) << name;
    EXPECT_TRUE(decoded(copy, to.decoder) == samples_before) << "the audio changed";
  }
}

TEST_F(CarryTagsTest, WhatACopyHasNoPlaceForIsNamedAndStaleFramesAreLeftOut) {
  // An MP3 whose ID3 tag holds a name Vorbis comments cannot (not ASCII), a
  // WebP picture MP4 cannot hold, a private frame that is not text, and an
  // ID3 relative volume frame; and an APE tag as MP3Gain leaves it. The
  // volume frame and MP3Gain's fields describe the source's old levels.
  const std::string source = this->source("odd.mp3");
  run_ffmpeg("-i '" + this->source("tone.wav") + "' -c:a libmp3lame -metadata 'title=" + kTitle + "' '" +
             source + "'");
  const std::string webp = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(24, '\x7F');
  {
    TagLib::MPEG::File file(source.c_str());
    TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
    add_user_text(tag, "ÉTAT", "solide");
    tag.addFrame(id3_picture(webp, "image/webp").release());
    auto owned = std::make_unique<TagLib::ID3v2::PrivateFrame>();
    owned->setOwner("tavrel.test");
    owned->setData(TagLib::ByteVector("private"));
    tag.addFrame(owned.release());
    auto volume = std::make_unique<TagLib::ID3v2::RelativeVolumeFrame>();
    volume->setIdentification("track");
    volume->setVolumeAdjustment(-3.5f);
    tag.addFrame(volume.release());
    TagLib::APE::Tag& ape = *file.APETag(true);
    ape.addValue("MP3GAIN_MINMAX", "120,187");
    ape.addValue("REPLAYGAIN_ALBUM_GAIN", "-2.10 dB");
    ape.addValue("COMPOSER", "Somebody");
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::APE, TagLib::File::StripOthers,
                          TagLib::ID3v2::v4));
  }
  struct Case {
    const char* copy;
    std::vector<std::string> no_place;
    bool keeps_etat;  // the field of the name that is not ASCII
    std::size_t pictures;
  };
  const Case cases[] = {
      {"FLAC", {"ÉTAT"}, false, 1},
      {"M4A", {"picture 1, image/webp"}, true, 0},
      {"WAV", {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    const CopyKind& to = *std::find_if(std::begin(kCopies), std::end(kCopies), [&](const CopyKind& kind) {
      return kind.name == std::string(c.copy);
    });
    TempFolder output;
    const fs::path copy = output.path() / (std::string("copy") + to.extension);
    write_copy(copy, to);
    const CarriedTags carried = carry_tags(source, copy);
    ASSERT_TRUE(carried.ok()) << carried.failure->message;
    EXPECT_EQ(carried.no_place, c.no_place);
    EXPECT_EQ(carried.not_carried, std::vector<std::string>{"PRIV"});
    for (const char* stale : {"RVA2", "MP3GAIN_MINMAX", "REPLAYGAIN_ALBUM_GAIN"}) {
      EXPECT_NE(std::find(carried.dropped.begin(), carried.dropped.end(), stale), carried.dropped.end())
          << stale;
    }
    EXPECT_EQ(carried.pictures, c.pictures);

    TagFile file(copy, StreamAccess::read);
    const TagLib::PropertyMap fields = read_text_fields(file).fields;
    EXPECT_EQ(fields.value("TITLE"), TagLib::StringList(TagLib::String(kTitle, TagLib::String::UTF8)));
    EXPECT_EQ(fields.value("COMPOSER"), TagLib::StringList("Somebody"));
    EXPECT_EQ(fields.contains(TagLib::String("ÉTAT", TagLib::String::UTF8)), c.keeps_etat);
    const std::vector<CoverPicture> pictures = read_pictures(file);
    ASSERT_EQ(pictures.size(), c.pictures);
    if (c.pictures == 1) {
      EXPECT_TRUE(pictures[0].data == bytes_of(webp));
    }
  }
}

TEST_F(CarryTagsTest, AnUnreadableSourceFailsClearlyAndLeavesTheCopyAlone) {
  TempFolder sources;
  write_file(sources.file("notes.txt"), "not audio at all\n");
  write_file(sources.file("damaged.flac"), "fLaC" + std::string(200, '\0'));
  run_ffmpeg("-i '" + source("tone.wav") + "' -c:a aac -f adts '" + sources.file("raw.aac") + "'");
  struct Case {
    const char* source;
    TagFailureKind kind;
    const char* says;
  };
  const Case cases[] = {
      {"missing.flac", TagFailureKind::source_unreadable, "No such file or directory"},
      {"notes.txt", TagFailureKind::source_unsupported, "is not a file whose tags Tavrel reads"},
      {"raw.aac", TagFailureKind::source_unsupported, "is not a file whose tags Tavrel reads"},
      {"damaged.flac", TagFailureKind::source_unreadable, "cannot read the tags of"},
      {"", TagFailureKind::source_unreadable, "not a regular file"},  // the folder itself
  };
  TempFolder output;
  const fs::path copy = output.path() / "copy.wav";
  write_copy(copy, kCopies[0]);
  const std::string before = read_file(copy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const CarriedTags carried = carry_tags(sources.path() / c.source, copy);
    ASSERT_FALSE(carried.ok());
    EXPECT_EQ(carried.failure->kind, c.kind);
    EXPECT_NE(carried.failure->message.find(c.says), std::string::npos) << carried.failure->message;
    EXPECT_NE(carried.failure->message.find("the source's tags"), std::string::npos)
        << carried.failure->message;
    EXPECT_TRUE(read_file(copy) == before);
  }
}

// A folder on a file system of its own (root only): read-only, or small.
class OwnFileSystem {
 public:
  OwnFileSystem(const fs::path& folder, const std::string& options) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~OwnFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(CarryTagsTest, ACopyThatCannotTakeTagsFailsClearly) {
  const std::string source = table_source("source.flac");
  {
    SCOPED_TRACE("a copy of a format without tags here");
    TempFolder output;
    const fs::path copy = output.path() / "copy.aac";
    run_ffmpeg("-i '" + this->source("tone.wav") + "' -c:a aac -f adts '" + copy.string() + "'");
    const std::string before = read_file(copy);
    const CarriedTags carried = carry_tags(source, copy);
    ASSERT_FALSE(carried.ok());
    EXPECT_EQ(carried.failure->kind, TagFailureKind::copy_unsupported);
    EXPECT_TRUE(read_file(copy) == before);
  }
  {
    SCOPED_TRACE("a missing copy");
    TempFolder output;
    const CarriedTags carried = carry_tags(source, output.path() / "gone.flac");
    ASSERT_FALSE(carried.ok());
    EXPECT_EQ(carried.failure->kind, TagFailureKind::copy_not_written);
    EXPECT_NE(carried.failure->message.find("No such file or directory"), std::string::npos);
  }
  TempFolder parent;
  {
    SCOPED_TRACE("a copy on a read-only file system");
    OwnFileSystem disk(parent.path() / "read-only", "size=1m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own here (root only)";
    const fs::path copy = parent.path() / "read-only" / "copy.wav";
    write_copy(copy, kCopies[0]);
    const std::string before = read_file(copy);
    ASSERT_TRUE(disk.make_read_only());
    const CarriedTags carried = carry_tags(source, copy);
    ASSERT_FALSE(carried.ok());
    EXPECT_EQ(carried.failure->kind, TagFailureKind::copy_not_written);
    EXPECT_NE(carried.failure->message.find("Read-only file system"), std::string::npos)
        << carried.failure->message;
    EXPECT_TRUE(read_file(copy) == before);
  }
  {
    SCOPED_TRACE("a copy on a full disk");
    // A cover of 1 MB does not fit beside the copy: the save must say so
    // instead of leaving a cut file behind a success.
    const std::string big_cover = this->source("big-cover.flac");
    run_ffmpeg("-i '" + this->source("tone.wav") + "' '" + big_cover + "'");
    {
      TagLib::FLAC::File file(big_cover.c_str());
      file.addPicture(flac_picture(png_image() + std::string(1 << 20, '\x55'), "image/png").release());
      ASSERT_TRUE(file.save());
    }
    OwnFileSystem disk(parent.path() / "small", "size=256k");
    ASSERT_TRUE(disk.mounted());
    const fs::path copy = parent.path() / "small" / "copy.wav";
    write_copy(copy, kCopies[0]);
    const CarriedTags carried = carry_tags(big_cover, copy);
    ASSERT_FALSE(carried.ok());
    EXPECT_EQ(carried.failure->kind, TagFailureKind::copy_not_written);
    EXPECT_NE(carried.failure->message.find("No space left on device"), std::string::npos)
        << carried.failure->message;
  }
}

std::string pair_name(const ::testing::TestParamInfo<std::tuple<SourceKind, CopyKind>>& info) {
  return std::string(std::get<0>(info.param).name) + "_to_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, FormatPairTest,
                         ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kCopies)),
                         pair_name);

}  // namespace
}  // namespace tavrel::tags
