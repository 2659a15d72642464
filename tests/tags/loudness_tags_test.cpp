// Loudness tags written into real files of every format: FFmpeg makes the
// audio, mutagen gives it a title, an artist, a cover and old loudness fields
// in odd letter cases (and an APE tag on the MP3), then the writer replaces
// them. Each result is read back through TagLib, mutagen and ffprobe, and its
// decoded audio is compared with the source's, sample for sample. A writer
// killed at random moments leaves the old file or the new one.
#include "tags/loudness_tags.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoding/ffmpeg_front_end.hpp"
#include "base/subprocess.hpp"
#include "tags/tag_file.hpp"
#include "tags/tag_replacement.hpp"
#include "test_support.hpp"

namespace tavrel::tags {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempFolder;

// The en dash and the ü are not ASCII, so a text encoding mixed up while the tags are rewritten
// shows in the title comparison.
const std::string kTitle = "Tavrel – take ü";
const std::string kArtist = "The Artist";

// The smallest PNG (1x1, red), as hex for the seeding script.
constexpr const char* kPngHex =
    "89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c4944415408d763f8cfc0000003"
    "01010018dd8db00000000049454e44ae426082";

// The output gain of the Opus header, Q7.8 dB: -3 dB.
constexpr int kOpusOutputGain = -768;

// Gives a file made by FFmpeg its tags through mutagen: title, artist, a
// front cover, and loudness fields of an earlier tool in mixed letter case;
// an MP3 also gets an APE tag holding one, an Opus file an output gain.
// Arguments: path, kind, title, artist, PNG as hex, Opus output gain.
constexpr const char* kSeedScript = R"(
import sys, base64
from mutagen.flac import FLAC, Picture
from mutagen.oggvorbis import OggVorbis
from mutagen.oggopus import OggOpus
from mutagen.id3 import ID3, TIT2, TPE1, APIC, TXXX
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
from mutagen.wave import WAVE
from mutagen.aiff import AIFF
from mutagen.apev2 import APEv2
path, kind, title, artist, png = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], bytes.fromhex(sys.argv[5])
old = [('replaygain_track_gain', '-6.50 dB'), ('replaygain_track_peak', '0.500000'),
       ('Replaygain_Album_Gain', '-5.00 dB'), ('REPLAYGAIN_REFERENCE_LOUDNESS', '89.0 dB'),
       ('r128_track_gain', '-1234')]
def picture():
    p = Picture()
    p.type, p.mime, p.desc, p.data, p.width, p.height, p.depth = 3, 'image/png', 'front', png, 1, 1, 24
    return p
if kind == 'opus':
    # An output gain in the header, which the tags must leave as it is.
    from mutagen.ogg import OggPage
    import struct
    with open(path, 'r+b') as fileobj:
        page = OggPage(fileobj)
        head = bytearray(page.packets[0])
        struct.pack_into('<h', head, 16, int(sys.argv[6]))
        page.packets[0] = bytes(head)
        fileobj.seek(0)
        fileobj.write(page.write())
if kind in ('flac', 'ogg', 'opus'):
    f = {'flac': FLAC, 'ogg': OggVorbis, 'opus': OggOpus}[kind](path)
    if f.tags is None:
        f.add_tags()
    f.tags['TITLE'] = [title]
    f.tags['ARTIST'] = [artist]
    for key, value in old:
        f.tags.append((key, value))
    if kind == 'flac':
        f.add_picture(picture())
    else:
        f.tags['METADATA_BLOCK_PICTURE'] = [base64.b64encode(picture().write()).decode()]
    f.save()
elif kind == 'mp4':
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
    f.tags['\xa9nam'] = [title]
    f.tags['\xa9ART'] = [artist]
    f.tags['covr'] = [MP4Cover(png, imageformat=MP4Cover.FORMAT_PNG)]
    for key, value in old:
        f.tags['----:com.apple.iTunes:' + key] = [MP4FreeForm(value.encode())]
    f.save()
else:
    f = {'mp3': lambda p: None, 'wav': WAVE, 'aiff': AIFF}[kind](path)
    tags = ID3() if f is None else (f.tags if f.tags is not None else (f.add_tags() or f.tags))
    tags.add(TIT2(encoding=3, text=[title]))
    tags.add(TPE1(encoding=3, text=[artist]))
    tags.add(APIC(encoding=3, mime='image/png', type=3, desc='front', data=png))
    for key, value in old:
        tags.add(TXXX(encoding=3, desc=key, text=[value]))
    if f is None:
        tags.save(path, v2_version=4)
        ape = APEv2()
        ape['REPLAYGAIN_TRACK_GAIN'] = '-9.99 dB'
        ape['Comment'] = 'kept'
        ape.save(path)
    else:
        f.save()
)";

// What mutagen reads: JSON with the loudness-like fields (name as stored,
// value) of the format's own store, title, artist, pictures (as hex), the ID3v2
// version (0 without), and the APE items of an MP3.
constexpr const char* kReadScript = R"(
import sys, json, base64
from mutagen.flac import FLAC, Picture
from mutagen.oggvorbis import OggVorbis
from mutagen.oggopus import OggOpus
from mutagen.id3 import ID3
from mutagen.mp4 import MP4
from mutagen.wave import WAVE
from mutagen.aiff import AIFF
from mutagen.apev2 import APEv2
path, kind = sys.argv[1], sys.argv[2]
out = {'fields': [], 'title': [], 'artist': [], 'pictures': [], 'id3': 0, 'ape': []}
if kind in ('flac', 'ogg', 'opus'):
    f = {'flac': FLAC, 'ogg': OggVorbis, 'opus': OggOpus}[kind](path)
    for key, value in list.__iter__(f.tags):
        out['fields'].append([key, value])
    out['title'], out['artist'] = f.tags.get('title', []), f.tags.get('artist', [])
    if kind == 'flac':
        out['pictures'] = [p.data.hex() for p in f.pictures]
    else:
        blocks = f.tags.get('metadata_block_picture', [])
        out['pictures'] = [Picture(base64.b64decode(b)).data.hex() for b in blocks]
elif kind == 'mp4':
    f = MP4(path)
    for key, values in f.tags.items():
        if key.startswith('----:'):
            out['fields'] += [[key, bytes(v).decode()] for v in values]
    out['title'], out['artist'] = f.tags.get('\xa9nam', []), f.tags.get('\xa9ART', [])
    out['pictures'] = [bytes(c).hex() for c in f.tags.get('covr', [])]
else:
    tags = ID3(path) if kind == 'mp3' else {'wav': WAVE, 'aiff': AIFF}[kind](path).tags
    for frame in tags.getall('TXXX'):
        out['fields'] += [[frame.desc, text] for text in frame.text]
    out['title'], out['artist'] = tags['TIT2'].text, tags['TPE1'].text
    out['pictures'] = [frame.data.hex() for frame in tags.getall('APIC')]
    out['id3'] = tags.version[1]
    if kind == 'mp3':
        try:
            out['ape'] = [[key, str(value)] for key, value in APEv2(path).items()]
        except Exception:
            pass
print(json.dumps(out))
)";

// toupper takes an int that must fit an unsigned char, and the bytes of UTF-8 text can be negative
// as plain char, hence the inner cast.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Looks at the part after the last colon, in any letter case:
// "----:com.apple.iTunes:replaygain_track_gain" is judged as "REPLAYGAIN_TRACK_GAIN". A name
// without a colon is judged whole. This one test decides what counts as a loudness field for the
// TagLib, mutagen and ffprobe readings alike.
bool is_loudness_name(const std::string& name) {
  const std::string last = upper(name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1));
  return last.starts_with("REPLAYGAIN_") || last.starts_with("R128_");
}

// How a child process ended and what it wrote to its two output streams, kept apart so that a
// parser of `out` never meets error text.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs `argv` (argv[0] a path) through our Subprocess, to its end.
Ran run(const std::vector<std::string>& argv) {
  Ran ran;
  Subprocess child(argv);
  // Both streams are drained in one loop before the wait, since a child blocked on a full pipe
  // would never end. The callbacks do the collecting, so the body is empty.
  while (child.read_output(
      std::chrono::milliseconds(1000), [&](const char* data, std::size_t size) { ran.out.append(data, size); },
      [&](const char* data, std::size_t size) { ran.err.append(data, size); })) {
  }
  const Subprocess::Ending ending = child.wait();
  // A child that did not exit by itself gets 128 added to its code, as shells report a signal: 9
  // becomes 137 and cannot pass for the success code 0.
  ran.code = ending.exited ? ending.code : 128 + ending.code;
  return ran;
}

// Looks the program up and throws when it is absent, so a missing tool fails the test instead of
// passing unnoticed.
std::string program(const std::string& name) {
  const std::optional<std::string> found = audio::find_executable(name);
  if (!found) throw std::runtime_error(name + " is not installed");
  return *found;
}

// The Python that has mutagen: Debian's, where python3-mutagen installs it.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : program("python3"); }

// Records a failure on a non-zero exit but still returns, because EXPECT_EQ does not stop the
// test. Callers go on with whatever output there was and must cope with it being empty.
Ran run_checked(const std::vector<std::string>& argv) {
  Ran ran = run(argv);
  EXPECT_EQ(ran.code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << ran.err;
  return ran;
}

// Parsing is told not to throw. Broken or empty output gives a discarded value, for which
// is_object() is false, so the tests assert is_object() before they read members with at(), which
// would throw.
json mutagen_read(const fs::path& path, const std::string& kind) {
  const Ran ran = run_checked({python(), "-c", kReadScript, path.string(), kind});
  return json::parse(ran.out, nullptr, false);
}

// Every tag ffprobe sees in the container and the audio stream, names as
// FFmpeg gives them.
std::multimap<std::string, std::string> ffprobe_tags(const fs::path& path) {
  // Selecting audio streams keeps out the tags of a cover, which FFmpeg shows as a video stream.
  // The "file:" prefix stops a colon in the path from being read as a protocol.
  const Ran ran = run_checked({program("ffprobe"), "-v", "error", "-select_streams", "a", "-show_entries",
                               "format_tags:stream_tags", "-of", "json", "file:" + path.string()});
  std::multimap<std::string, std::string> tags;
  const json answer = json::parse(ran.out, nullptr, false);
  // Adds the tags of one JSON object, if it has them. The format and the streams go into the same
  // multimap, so a field reported in both places counts twice and breaks the comparison with the
  // expected fields.
  auto take = [&](const json& object) {
    if (!object.is_object() || !object.contains("tags")) return;
    for (const auto& [key, value] : object.at("tags").items()) tags.emplace(key, value.get<std::string>());
  };
  if (answer.contains("format")) take(answer.at("format"));
  if (answer.contains("streams")) {
    for (const json& stream : answer.at("streams")) take(stream);
  }
  return tags;
}

// The first audio stream decoded by FFmpeg to 32-bit floats, as bytes.
std::string decoded(const fs::path& path) {
  // Mapping 0:a:0 leaves the cover picture out of the output. With -nostdin FFmpeg does not read
  // from the terminal the tests run in.
  return run_checked({program("ffmpeg"), "-nostdin", "-v", "error", "-i", "file:" + path.string(), "-map",
                      "0:a:0", "-f", "f32le", "-"})
      .out;
}

// The loudness fields as TagLib reads them from the store the format keeps
// them in, with the names exactly as stored.
std::multimap<std::string, std::string> taglib_fields(const fs::path& path) {
  // Asks for each of the three stores in turn and gathers what is there; a null pointer means that
  // this file has no such store. Everything is collected first, titles included, and the filter at
  // the end keeps the loudness fields.
  std::multimap<std::string, std::string> fields;
  TagFile file(path, StreamAccess::read);
  if (TagLib::Ogg::XiphComment* comment = file.xiph_comment(StoreUse::existing)) {
    for (const auto& [key, values] : comment->fieldListMap()) {
      for (const TagLib::String& value : values) fields.emplace(key.to8Bit(true), value.to8Bit(true));
    }
  }
  if (TagLib::ID3v2::Tag* tag = file.id3v2(StoreUse::existing)) {
    for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
      auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
      // TagLib puts the description of a TXXX frame first in its field list and the values after
      // it, so the loop starts at the second entry. A frame with two values gives two fields,
      // which a comparison with single ones would catch.
      TagLib::StringList values = text->fieldList();
      for (auto it = std::next(values.begin()); it != values.end(); ++it) {
        fields.emplace(text->description().to8Bit(true), it->to8Bit(true));
      }
    }
  }
  if (TagLib::MP4::Tag* tag = file.mp4_items()) {
    for (const auto& [key, item] : tag->itemMap()) {
      for (const TagLib::String& value : item.toStringList()) fields.emplace(key.to8Bit(true), value.to8Bit(true));
    }
  }
  std::erase_if(fields, [](const auto& field) { return !is_loudness_name(field.first); });
  return fields;
}

// The output gain in the OpusHead packet of an Ogg Opus file.
int opus_output_gain(const fs::path& path) {
  // The gain is a signed little-endian 16-bit number at byte 16 of the packet, after the 8-byte
  // mark, version, channel count, pre-skip and sample rate. The packet must therefore reach 18
  // bytes. Without one the result is 0, which differs from the seeded gain.
  const std::string bytes = read_file(path);
  const std::size_t head = bytes.find("OpusHead");
  if (head == std::string::npos || bytes.size() < head + 18) return 0;
  // The unsigned casts keep a high byte from spreading its sign over the other bits. For -768 the
  // bytes are 00 and FD: joined they make 0xFD00, or 64768, which the cast to 16 bits turns back
  // into -768.
  return static_cast<std::int16_t>(static_cast<unsigned char>(bytes[head + 16]) |
                                   static_cast<unsigned char>(bytes[head + 17]) << 8);
}

// The directory iterator also returns names that start with a dot, so a hidden copy left beside
// the song shows up in the comparisons.
std::set<std::string> folder_entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// One row of the table: a format, the file FFmpeg makes of it, and how its
// tags are asked for.
struct FormatCase {
  // Becomes part of the generated test's name, so it must be unique among the rows and hold
  // nothing but letters, digits and underscores.
  const char* name;
  const char* source;  // the file made for it (several rows may share one)
  const char* kind;    // the scripts' name of the format
  // Handed to the writer in every row, but checked against the file just for the formats tagged
  // with ID3v2. There its numeric value is compared with the version mutagen reports, so v3 has to
  // be 3 and v4 has to be 4.
  Id3v2Version id3v2 = Id3v2Version::v4;
};

// Rows may share a source because each test works on its own copy. The first row must stay FLAC:
// the failure tests take kFormats[0] and expect "song.flac" in the folder.
const FormatCase kFormats[] = {
    {"FLAC", "song.flac", "flac"},
    {"OggVorbis", "song.ogg", "ogg"},
    {"OggOpus", "song.opus", "opus"},
    {"MP3", "song.mp3", "mp3"},
    {"MP3_ID3v23", "song.mp3", "mp3", Id3v2Version::v3},
    {"M4A", "song.m4a", "mp4"},
    {"WAV", "song.wav", "wav"},
    {"AIFF", "song.aiff", "aiff"},
    {"AIFF_ID3v23", "song.aiff", "aiff", Id3v2Version::v3},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.name; }

// Track loudness, track peak, album loudness and album peak. The album peak lies above 1 to show
// that it is written as it is, not cut to full scale.
const LoudnessValues kValues{-10.11, 0.988525, -21.2, 1.05};

// The fields each written file must hold, exactly as stored.
std::multimap<std::string, std::string> expected_fields(const FormatCase& format) {
  const std::string kind = format.kind;
  // Opus gains count from -23 LUFS in steps of 1/256 dB. Track: -23 + 10.11 = -12.89 dB, times 256
  // is -3299.84, rounded to -3300. Album: -23 + 21.2 = -1.8 dB, times 256 is -460.8, rounded to
  // -461. No peaks and no reference loudness are expected here.
  if (kind == "opus") return {{"R128_TRACK_GAIN", "-3300"}, {"R128_ALBUM_GAIN", "-461"}};
  // ReplayGain counts from -18 LUFS: -18 + 10.11 = -7.89 dB for the track and -18 + 21.2 = 3.20 dB
  // for the album. The reference field is here because the test that uses this list asks for it.
  std::multimap<std::string, std::string> fields = {
      {"REPLAYGAIN_TRACK_GAIN", "-7.89 dB"},         {"REPLAYGAIN_TRACK_PEAK", "0.988525"},
      {"REPLAYGAIN_ALBUM_GAIN", "3.20 dB"},          {"REPLAYGAIN_ALBUM_PEAK", "1.050000"},
      {"REPLAYGAIN_REFERENCE_LOUDNESS", "-18.00 LUFS"},
  };
  if (kind != "mp4") return fields;
  std::multimap<std::string, std::string> items;
  // In MP4 the same values sit in freeform items, whose names carry a prefix and are expected in
  // lower case. REPLAYGAIN_TRACK_GAIN becomes ----:com.apple.iTunes:replaygain_track_gain.
  for (const auto& [name, value] : fields) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    items.emplace("----:com.apple.iTunes:" + lower, value);
  }
  return items;
}

// Keeps the names just as mutagen read them, so the comparison with the expected fields also
// checks letter case. Being a multimap, it keeps an old field that survived beside the new one,
// and the test then fails.
std::multimap<std::string, std::string> loudness_of(const json& read) {
  std::multimap<std::string, std::string> fields;
  for (const json& field : read.at("fields")) {
    const std::string name = field.at(0).get<std::string>();
    if (is_loudness_name(name)) fields.emplace(name, field.at(1).get<std::string>());
  }
  return fields;
}

// Holds the seeded sources and their decoded audio for a whole suite, and a folder for each single
// test. Tests change copies and leave the sources alone, since later tests copy and decode those
// again.
class LoudnessTagsTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  static void SetUpTestSuite() { sources_ = new TempFolder(); }
  static void TearDownTestSuite() {
    // Both pointers go back to null because a derived suite shares these statics. In a process
    // that runs both suites, the second then starts with a new folder and an empty map, not with
    // deleted ones.
    delete sources_;
    sources_ = nullptr;
    delete decoded_;
    decoded_ = nullptr;
  }

  // The tagged source `name`, made on first use (CTest runs each test in a
  // process of its own, which makes only what it needs).
  static fs::path source(const std::string& name, const std::string& kind) {
    // The file itself is the cache: once it exists it is returned without running FFmpeg or the
    // seeding again. `kind` matters just on the first call, where it picks the branch of the
    // seeding script.
    const fs::path path = sources_->path() / name;
    if (fs::exists(path)) return path;
    const std::string extension = path.extension().string();
    // FLAC is the default and the extension overrides it. For AIFF FFmpeg is told to write no
    // ID3v2 tag, so that the one in the file comes from the seeding script.
    std::vector<std::string> codec = {"-c:a", "flac"};
    if (extension == ".ogg") codec = {"-c:a", "libvorbis"};
    if (extension == ".opus") codec = {"-c:a", "libopus"};
    if (extension == ".mp3") codec = {"-c:a", "libmp3lame", "-write_xing", "1"};
    if (extension == ".m4a") codec = {"-c:a", "aac"};
    if (extension == ".wav") codec = {"-c:a", "pcm_s16le"};
    if (extension == ".aiff") codec = {"-c:a", "pcm_s16be", "-write_id3v2", "0"};
    // Stereo with a different tone on each side, so swapped or lost channels would change the
    // decoded samples. Dropping the metadata and asking for bit-exact output keeps FFmpeg from
    // adding tags of its own to those the seeding writes.
    std::vector<std::string> argv = {program("ffmpeg"), "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "aevalsrc=0.3*sin(2*PI*997*t)|0.2*sin(2*PI*660*t):s=44100:d=2.5",
                                     "-map_metadata", "-1", "-fflags", "+bitexact"};
    // The codec options have to stand before the output path, as FFmpeg applies options to the
    // file that follows them.
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back("file:" + path.string());
    run_checked(argv);
    // Seeding comes after encoding, since mutagen edits a finished file. All the arguments are
    // passed for every kind; the script reads the Opus gain for Opus files alone.
    run_checked({python(), "-c", kSeedScript, path.string(), kind, kTitle, kArtist, kPngHex,
                 std::to_string(kOpusOutputGain)});
    return path;
  }

  // The source's decoded audio, decoded once per process.
  static const std::string& source_audio(const std::string& name, const std::string& kind) {
    // Keyed by file name, so MP3 and MP3_ID3v23 share one decoding. The audio is that of the
    // seeded source, with the Opus header gain already set, which makes it comparable with a copy
    // after writing. The returned reference stays valid as the map grows, because std::map does
    // not move its elements.
    if (decoded_ == nullptr) decoded_ = new std::map<std::string, std::string>();
    auto found = decoded_->find(name);
    if (found == decoded_->end()) found = decoded_->emplace(name, decoded(source(name, kind))).first;
    return found->second;
  }

  // A copy of the row's source in a folder of this test's own, mode 0640.
  fs::path fresh_copy(const FormatCase& format) {
    const fs::path path = folder_.path() / format.source;
    fs::copy_file(source(format.source, format.kind), path);
    // A mode that differs from the usual 0644 of a new file, so a writer that puts a new file in
    // place without carrying the permissions over is noticed.
    fs::permissions(path, fs::perms(0640));
    return path;
  }

  static inline TempFolder* sources_ = nullptr;
  static inline std::map<std::string, std::string>* decoded_ = nullptr;
  TempFolder folder_;
};

// Writes all values over the seeded old fields and then asks three independent readers. TagLib
// alone could hide a mistake that its own writing and reading share.
TEST_P(LoudnessTagsTest, WritesEachFieldOnceAndKeepsTheAudioAndEverythingElse) {
  const FormatCase& format = GetParam();
  const fs::path path = fresh_copy(format);
  const std::string kind = format.kind;
  const bool id3 = kind == "mp3" || kind == "wav" || kind == "aiff";
  const bool opus = kind == "opus";

  const std::optional<LoudnessTagFailure> failure =
      write_loudness_tags(path, kValues, {format.id3v2, /*reference_loudness=*/true});
  ASSERT_FALSE(failure) << failure->message;
  // Compared as multimaps, so a value stored twice is as much a failure as a missing one.
  const auto expected = expected_fields(format);

  // TagLib: the fields once, under their exact names.
  EXPECT_EQ(taglib_fields(path), expected);
  const LoudnessTagsRead present = read_loudness_tags(path);
  EXPECT_FALSE(present.failure);
  EXPECT_TRUE(present.present.track);
  EXPECT_TRUE(present.present.album);

  // mutagen: the same, the old fields of any case gone, the rest kept.
  const json read = mutagen_read(path, kind);
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(loudness_of(read), expected);
  EXPECT_EQ(read.at("title"), json::array({kTitle}));
  EXPECT_EQ(read.at("artist"), json::array({kArtist}));
  // Exactly one picture with the seeded bytes: neither lost nor doubled by the rewrite.
  EXPECT_EQ(read.at("pictures"), json::array({kPngHex}));
  if (id3) {
    EXPECT_EQ(read.at("id3"), static_cast<int>(format.id3v2));
  }
  if (kind == "mp3") {
    // The seeded APE tag held a track gain and a comment. The gain must go, or players that prefer
    // APE would use the old -9.99 dB; the comment must stay.
    EXPECT_EQ(read.at("ape"), json::array({json::array({"Comment", "kept"})}));
  }

  // ffprobe: each value once, whatever case FFmpeg gives the names.
  std::multimap<std::string, std::string> probed;
  for (const auto& [name, value] : ffprobe_tags(path)) {
    // Without a colon rfind gives npos, and npos + 1 wraps round to 0, so the whole name is kept.
    // With one, the part after the last colon remains. Upper case on both sides evens out how
    // FFmpeg spells names.
    if (is_loudness_name(name)) probed.emplace(upper(name.substr(name.rfind(':') + 1)), value);
  }
  std::multimap<std::string, std::string> expected_probed;
  for (const auto& [name, value] : expected) expected_probed.emplace(upper(name.substr(name.rfind(':') + 1)), value);
  EXPECT_EQ(probed, expected_probed);
  if (opus) {
    // The seeding put ReplayGain fields into the Opus file too. They must be gone, not left beside
    // the R128 ones, and the header gain must still be the seeded one.
    EXPECT_EQ(probed.count("REPLAYGAIN_TRACK_GAIN"), 0u);
    EXPECT_EQ(opus_output_gain(path), kOpusOutputGain);
  }

  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, and 2.5
  // seconds of stereo floats at 44100 Hz come to 882000 bytes.
  EXPECT_TRUE(decoded(path) == source_audio(format.source, kind)) << "the audio changed";
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  // The song is the one entry left, so no temporary copy stays behind after a successful write.
  EXPECT_EQ(folder_entries(folder_.path()), std::set<std::string>{format.source});
}

TEST_P(LoudnessTagsTest, RemovesOnlyOurFieldsAndLeavesAFileWithoutThemUntouched) {
  const FormatCase& format = GetParam();
  const fs::path path = fresh_copy(format);
  const std::string kind = format.kind;

  // The seeded file holds old fields already: they go.
  std::optional<LoudnessTagFailure> failure = remove_loudness_tags(path, {format.id3v2});
  ASSERT_FALSE(failure) << failure->message;
  const json read = mutagen_read(path, kind);
  ASSERT_TRUE(read.is_object());
  EXPECT_TRUE(loudness_of(read).empty()) << read.dump();
  EXPECT_TRUE(taglib_fields(path).empty());
  EXPECT_EQ(read.at("title"), json::array({kTitle}));
  EXPECT_EQ(read.at("pictures"), json::array({kPngHex}));
  if (kind == "mp3") {
    EXPECT_EQ(read.at("ape"), json::array({json::array({"Comment", "kept"})}));
  }
  const LoudnessTagsRead present = read_loudness_tags(path);
  // The three flags are joined so that one line states that nothing is found and that the reading
  // itself went well.
  EXPECT_FALSE(present.present.track || present.present.album || present.failure);
  EXPECT_TRUE(decoded(path) == source_audio(format.source, kind)) << "the audio changed";
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

  // Nothing left to remove: not even rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  failure = remove_loudness_tags(path, {format.id3v2});
  ASSERT_FALSE(failure) << failure->message;
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file renamed over the old one would have another inode number, so an equal number shows
  // that the second removal did not replace the file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(folder_entries(folder_.path()), std::set<std::string>{format.source});
}

// The album loudness is given but its peak is not, and half a pair must not be written: only track
// fields may appear. No reference loudness is asked for, so that field must be missing as well.
TEST_P(LoudnessTagsTest, TrackFieldsAloneWithoutBothAlbumValues) {
  const FormatCase& format = GetParam();
  const fs::path path = fresh_copy(format);
  const std::optional<LoudnessTagFailure> failure =
      write_loudness_tags(path, {-23.0, 0.5, -20.0, std::nullopt}, {format.id3v2});
  ASSERT_FALSE(failure) << failure->message;
  const LoudnessTagsRead present = read_loudness_tags(path);
  EXPECT_TRUE(present.present.track);
  EXPECT_FALSE(present.present.album);
  std::set<std::string> names;
  // Names are reduced to their last part in upper case so that one expected set serves MP4 too,
  // with its prefixed lower-case names.
  for (const auto& [name, value] : taglib_fields(path)) names.insert(upper(name.substr(name.rfind(':') + 1)));
  if (std::string(format.kind) == "opus") {
    // For Opus the gain is the one track field; the peak that was passed in leaves no trace.
    EXPECT_EQ(names, std::set<std::string>{"R128_TRACK_GAIN"});
  } else {
    EXPECT_EQ(names, (std::set<std::string>{"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK"}));
  }
}

// The last member of the values, false here, turns the track fields off. Old track fields must
// then vanish although no new ones replace them, or a player would go on using a stale gain.
TEST_P(LoudnessTagsTest, AlbumFieldsAloneForASilentTrack) {
  const FormatCase& format = GetParam();
  const fs::path path = fresh_copy(format);
  // Track fields first, as an earlier run left them; then the silent track's
  // album-only values take their place.
  ASSERT_FALSE(write_loudness_tags(path, {-23.0, 0.5, std::nullopt, std::nullopt}, {format.id3v2}));
  // NaN stands in the track values on purpose: numbers that are not finite are refused when they
  // are to be written, so success shows that they were not looked at.
  const std::optional<LoudnessTagFailure> failure = write_loudness_tags(
      path, {std::nan(""), std::nan(""), -20.0, 0.7, false}, {format.id3v2});
  ASSERT_FALSE(failure) << failure->message;
  const LoudnessTagsRead present = read_loudness_tags(path);
  EXPECT_FALSE(present.present.track);
  EXPECT_TRUE(present.present.album);
  std::set<std::string> names;
  for (const auto& [name, value] : taglib_fields(path)) names.insert(upper(name.substr(name.rfind(':') + 1)));
  if (std::string(format.kind) == "opus") {
    EXPECT_EQ(names, std::set<std::string>{"R128_ALBUM_GAIN"});
  } else {
    EXPECT_EQ(names, (std::set<std::string>{"REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"}));
  }
  // With neither, there is nothing to write.
  EXPECT_TRUE(write_loudness_tags(path, {0.0, 0.0, std::nullopt, std::nullopt, false}, {format.id3v2}));
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, LoudnessTagsTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoudnessTagText, GainsPeaksAndR128InTheCLocalesDigits) {
  // A locale with decimal commas, where the system has one, must not count.
  const char* comma_locale = nullptr;
  // setlocale returns null for a locale the system lacks and changes nothing. The last one that
  // succeeds stays in force for the checks below, where "-7,89 dB" in place of "-7.89 dB" would
  // fail.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) comma_locale = name;
  }
  struct Gain {
    double lufs;
    const char* text;
  };
  // The gain is -18 minus the loudness, to two decimals. For -17.996 it is -0.004, which plain
  // formatting would print as "-0.00"; the expected text has no minus sign.
  for (const Gain& c : {Gain{-10.11, "-7.89 dB"}, Gain{-21.2, "3.20 dB"}, Gain{-18.0, "0.00 dB"},
                        Gain{-17.996, "0.00 dB"}, Gain{-18.004, "0.00 dB"}, Gain{0.0, "-18.00 dB"},
                        Gain{-70.0, "52.00 dB"}}) {
    EXPECT_EQ(replaygain_gain_text(c.lufs), c.text) << c.lufs;
  }
  struct Peak {
    double peak;
    const char* text;
  };
  // Six decimals, rounded: 0.00000049 is just under half of the last place and becomes zero. Peaks
  // above 1 keep their value.
  for (const Peak& c : {Peak{0.988525, "0.988525"}, Peak{1.05, "1.050000"}, Peak{0.0, "0.000000"},
                        Peak{0.00000049, "0.000000"}, Peak{2.5, "2.500000"}}) {
    EXPECT_EQ(replaygain_peak_text(c.peak), c.text) << c.peak;
  }
  struct R128 {
    double lufs;
    int gain;
  };
  // -30 LUFS gives 7 dB, times 256 is 1792. The last two go past 16 bits and must stop at the
  // limits instead of wrapping: -200 gives 177 dB, or 45312, held at 32767, and 150 gives -173 dB,
  // or -44288, held at -32768.
  for (const R128& c : {R128{-23.0, 0}, R128{-10.11, -3300}, R128{-21.2, -461}, R128{-30.0, 1792},
                        R128{-200.0, 32767}, R128{150.0, -32768}}) {
    EXPECT_EQ(r128_gain(c.lufs), c.gain) << c.lufs;
  }
  // The locale belongs to the whole process, so it is set back for tests that run after this one.
  std::setlocale(LC_ALL, "C");
  if (comma_locale == nullptr) GTEST_LOG_(INFO) << "no locale with decimal commas here";
}

// A folder on a file system of its own (root only), small enough to be full.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& options) : folder_(folder) {
    fs::create_directories(folder);
    // The user is checked first, so mount is not even tried without root. Root can still be
    // refused, in a container for instance, and then mounted() is false as well.
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // Unmounts only what was mounted here. MNT_DETACH takes the folder off the tree at once even
    // if something in it is still open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// Borrows the helpers of the parameterised fixture for plain TEST_F tests. These have no
// parameter, so GetParam() must not be called in them; they name their source or take kFormats[0].
class LoudnessTagFailures : public LoudnessTagsTest {};

TEST_F(LoudnessTagFailures, RefusalsLeaveTheFileAndItsFolderAsTheyWere) {
  struct Case {
    const char* what;
    LoudnessTagFailureKind kind;
    const char* says;
  };
  const Case cases[] = {
      {"read-only file", LoudnessTagFailureKind::refused, "is read-only"},
      {"read-only folder", LoudnessTagFailureKind::refused, "is read-only"},
      {"missing file", LoudnessTagFailureKind::not_found, "No such file"},
      {"text file", LoudnessTagFailureKind::unsupported, "not a file whose tags"},
      {"raw AAC", LoudnessTagFailureKind::unsupported, "not a file whose tags"},
      {"damaged FLAC", LoudnessTagFailureKind::unreadable, "cannot read the tags"},
      {"silence", LoudnessTagFailureKind::not_written, "not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder parent;
    // A folder inside the temporary one, so that it can be made read-only while its parent stays
    // writable.
    const fs::path folder = parent.path() / "album";
    fs::create_directory(folder);
    fs::path path = folder / "song.flac";
    const std::string what = c.what;
    LoudnessValues values = kValues;
    if (what == "text file") {
      testing::write_file(path, "not audio at all\n");
    } else if (what == "raw AAC") {
      path = folder / "song.aac";
      run_checked({program("ffmpeg"), "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac",
                   "-f", "adts", "file:" + path.string()});
    } else if (what == "damaged FLAC") {
      // The file starts with the FLAC marker but has no usable metadata after it. It is thus
      // recognised by its format and fails in reading, which must be reported differently from a
      // file of no known format.
      testing::write_file(path, "fLaC" + std::string(200, '\x7f'));
    } else if (what != "missing file") {
      fs::copy_file(source("song.flac", "flac"), path);
    }
    // Minus infinity is what a loudness measurement gives for digital silence. The track fields
    // are still switched on here, so the value has to be refused.
    if (what == "silence") values.track_lufs = -HUGE_VAL;
    // Content and entries are noted before the permissions change and serve as the reference for
    // both the write and the removal below.
    const std::string before = fs::exists(path) ? read_file(path) : "";
    const std::set<std::string> entries = folder_entries(folder);
    // Mode 0444 does not by itself stop a rename onto the file, which needs write access to the
    // folder. Hence one case for the file and another for the folder.
    if (what == "read-only file") fs::permissions(path, fs::perms(0444));
    if (what == "read-only folder") fs::permissions(folder, fs::perms(0555));

    for (bool removing : {false, true}) {
      // Removal takes no values, so the silence case has nothing to refuse there. The missing file
      // is checked for writing alone.
      if (removing && (what == "silence" || what == "missing file")) continue;
      const std::optional<LoudnessTagFailure> failure =
          removing ? remove_loudness_tags(path) : write_loudness_tags(path, values);
      ASSERT_TRUE(failure) << (removing ? "removing" : "writing");
      EXPECT_EQ(failure->kind, c.kind) << failure->message;
      EXPECT_NE(failure->message.find(c.says), std::string::npos) << failure->message;
      // Messages must name the file and fit on one line.
      EXPECT_NE(failure->message.find(path.string()), std::string::npos) << failure->message;
      EXPECT_EQ(failure->message.find('\n'), std::string::npos) << failure->message;
      if (fs::exists(path)) {
        EXPECT_TRUE(read_file(path) == before);
      }
      EXPECT_EQ(folder_entries(folder), entries);
    }
    // Makes the folder writable again, without which the temporary folder could not delete what is
    // inside it.
    fs::permissions(folder, fs::perms(0755));
  }
}

TEST_F(LoudnessTagFailures, AFullDiskLeavesNoCopyBehind) {
  TempFolder parent;
  const fs::path folder = parent.path() / "small";
  // Room for the file, not for a second one.
  const auto size = fs::file_size(source("song.flac", "flac"));
  // One and a half times the file: with a file of 100 kB the disk has 150 kB, and after the copy
  // about 50 kB are free. Declared after `parent`, it is destroyed first, so the disk is unmounted
  // before the folder that holds it is removed.
  SmallDisk disk(folder, "size=" + std::to_string(size + size / 2));
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own here (root only)";
  const fs::path path = folder / "song.flac";
  fs::copy_file(source("song.flac", "flac"), path);
  const std::string before = read_file(path);
  const std::optional<LoudnessTagFailure> failure = write_loudness_tags(path, kValues);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, LoudnessTagFailureKind::not_written) << failure->message;
  // The system's own reason has to reach the message, not just the fact that the write failed.
  EXPECT_NE(failure->message.find("No space left on device"), std::string::npos) << failure->message;
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(folder_entries(folder), std::set<std::string>{"song.flac"});
}

TEST_F(LoudnessTagFailures, ALinkIsFollowedAndStaysALink) {
  const fs::path path = fresh_copy(kFormats[0]);
  const fs::path link = folder_.path() / "link.flac";
  // The target is a bare file name, so the link is relative and resolves inside its own folder.
  fs::create_symlink(path.filename(), link);
  const std::optional<LoudnessTagFailure> failure = write_loudness_tags(link, kValues);
  ASSERT_FALSE(failure) << failure->message;
  // Renaming a new file onto the link would turn it into a regular file and leave the song
  // untouched. So the link is checked here and the new track gain is read through the song's real
  // path.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(read_loudness_tags(path).present.track);
  EXPECT_EQ(folder_entries(folder_.path()), (std::set<std::string>{"link.flac", "song.flac"}));
}

// The state of a file a killed writer left: its decoded audio and its track
// gain as TagLib reads it.
std::string track_gain_of(const fs::path& path) {
  const auto fields = taglib_fields(path);
  const auto found = fields.find("REPLAYGAIN_TRACK_GAIN");
  return found == fields.end() ? "" : found->second;
}

TEST_F(LoudnessTagFailures, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
  const fs::path path = fresh_copy(kFormats[0]);
  const std::string& audio = source_audio("song.flac", "flac");
  // How long one write takes here, so that the kills fall before, inside
  // and after it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(write_loudness_tags(path, {-20.0, 0.5, std::nullopt, std::nullopt}));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::string current = track_gain_of(path);
  // -18 + 20 = 2.00 dB, the starting point for the first round.
  ASSERT_EQ(current, "2.00 dB");

  std::mt19937 random(20261216);
  // From no delay to a little over twice the measured time: a write of 5000 µs gives 0 to 10200
  // µs, so about half of the kills come after a write should be done. The seed is fixed, but the
  // range follows the measured time, so delays still differ between runs.
  std::uniform_int_distribution<long> delay(0, 2 * took.count() + 200);
  int finished = 0, old_kept = 0;
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Each round has a loudness of its own, giving gains from 12.00 to 41.00 dB, so the gain found
    // in the file tells which writer put it there.
    const LoudnessValues values{-30.0 - run, 0.25, std::nullopt, std::nullopt};
    const std::string wanted = replaygain_gain_text(values.track_lufs);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No failure means written. The child leaves through _exit, which runs no destructors;
      // otherwise it would delete the temporary folders the parent is still using.
      const bool written = !write_loudness_tags(path, values);
      ::_exit(written ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Until it is waited for, a child that has already finished keeps its process number, so the
    // kill above cannot hit another process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit means that the writer was done before the signal came, and then it must have
    // succeeded. A killed one makes no such promise, and the file itself is examined next.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++finished;
    }
    const std::string gain = track_gain_of(path);
    // A writer killed between its rename and its exit is not counted as finished, yet the new gain
    // is there. That is why both values are accepted whatever the child's ending.
    ASSERT_TRUE(gain == current || gain == wanted) << gain << " is neither " << current << " nor " << wanted;
    if (gain == current) ++old_kept;
    // What survived this round, old or new, is the old state of the next one.
    current = gain;
    // The gain alone could be read from a file cut short behind its tags; decoding it all shows
    // that the audio is complete.
    ASSERT_TRUE(decoded(path) == audio) << "the audio changed";
  }
  GTEST_LOG_(INFO) << finished << " of 30 writers finished; " << old_kept << " killed before the rename";

  // What killed writers left are hidden copies, which the sweep removes.
  for (const std::string& name : folder_entries(folder_.path())) {
    if (name != "song.flac") {
      EXPECT_TRUE(is_tag_copy_name(name)) << name;
    }
  }
  // With an age of zero even copies left a moment ago are removed. No writer is running any more,
  // so none can be in use.
  remove_stale_tag_copies(folder_.path(), std::chrono::seconds(0));
  EXPECT_EQ(folder_entries(folder_.path()), std::set<std::string>{"song.flac"});
}

TEST(StaleTagCopies, OnlyOurHiddenCopiesPastTheirAgeAreRemoved) {
  TempFolder folder;
  struct Case {
    const char* name;
    bool ours;
  };
  // A copy's name is a dot, the song's name, the marker and exactly 16 lower-case hex digits, with
  // nothing after them. The rows that are not ours each break one part: no dot or marker, another
  // marker, capitals, 15 digits, an extension behind, or no song name between the dot and the
  // marker.
  const Case cases[] = {
      {".song.flac.tavrel-tag-0123456789abcdef", true},
      {".Take 1 (ü).mp3.tavrel-tag-fedcba9876543210", true},
      {"song.flac", false},
      {".song.flac", false},
      {".song.flac.tavrel-0123456789abcdef.flac", false},  // a normalised copy being written
      {".song.flac.tavrel-tag-0123456789ABCDEF", false},
      {".song.flac.tavrel-tag-0123456789abcde", false},
      {".song.flac.tavrel-tag-0123456789abcdef.flac", false},
      {"..tavrel-tag-0123456789abcdef", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_tag_copy_name(c.name), c.ours) << c.name;
    testing::write_file(folder.path() / c.name, "x");
  }
  const std::set<std::string> all = folder_entries(folder.path());
  // Fresh ones may be another writer's, about to be renamed.
  EXPECT_EQ(remove_stale_tag_copies(folder.path()), 0u);
  EXPECT_EQ(folder_entries(folder.path()), all);
  // Two minutes old: gone, with the default age.
  const fs::path old = folder.path() / cases[0].name;
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  // Just one goes: the second copy is also ours but was written a moment ago, so the default age
  // protects it.
  EXPECT_EQ(remove_stale_tag_copies(folder.path()), 1u);
  EXPECT_FALSE(fs::exists(old));
  // Age zero takes the remaining copy, and the files that merely look similar stay, as the
  // comparison below shows.
  EXPECT_EQ(remove_stale_tag_copies(folder.path(), std::chrono::seconds(0)), 1u);
  std::set<std::string> left;
  for (const Case& c : cases) {
    if (!c.ours) left.insert(c.name);
  }
  EXPECT_EQ(folder_entries(folder.path()), left);
  // A folder that does not exist counts as having nothing to remove; it must not throw.
  EXPECT_EQ(remove_stale_tag_copies(folder.path() / "gone"), 0u);
}

}  // namespace
}  // namespace tavrel::tags
