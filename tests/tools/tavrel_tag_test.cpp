// tavrel-tag as a user runs it on a small library: albums by folder, by tags
// and all at once, the tags read back, a re-run that skips what is done,
// shards under GNU parallel that add up to one run, files it may not write,
// a silent track, and what it refuses.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/tpropertymap.h>

#include "audio/decoding/ffmpeg_front_end.hpp"
#include "audio_files.hpp"
#include "tags/loudness_tags.hpp"
#include "tags/tag_file.hpp"
#include "tags/text_fields.hpp"
#include "test_support.hpp"

namespace tavrel::tags {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::sine;
using testing::TempFolder;
using testing::write_sound_file;

// status is -1 when the program did not exit by itself. out keeps the whole of standard output, so
// tables and CSV can be checked as text.
struct ProgramRun {
  int status;
  std::vector<json> lines;  // with --json
  std::string out;
  std::string err;
};

// Parses just the lines that start with a brace, so a table or CSV leaves lines empty. A broken
// JSON line makes json::parse throw, which fails the test that called this.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments) {
  Child child(program, arguments);
  const int status = child.wait();
  ProgramRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, child.out(), child.err()};
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line[0] == '{') run.lines.push_back(json::parse(line));
  }
  return run;
}

ProgramRun tag(const std::vector<std::string>& arguments) { return run_program(TAVREL_TAG_PATH, arguments); }

// Lines by path relative to `root`.
std::map<std::string, json> by_file(const std::vector<json>& lines, const fs::path& root) {
  // The key is what remains of the path below root: /x/music/Alpha/a.flac under /x/music becomes
  // Alpha/a.flac, so runs on two copies of the library can be compared by name. This works on the
  // text alone, so root must be spelled as it was given to the program. A path that occurs twice
  // keeps its last line.
  std::map<std::string, json> files;
  for (const json& line : lines) {
    files[fs::path(line.at("path").get<std::string>()).lexically_relative(root).string()] = line;
  }
  return files;
}

// Gives the first value of the field as UTF-8. A missing field and an empty one both give an empty
// string, so a check against "" does not tell them apart.
std::string field(const fs::path& file, const char* name) {
  TagFile tagged(file, StreamAccess::read);
  const TagLib::PropertyMap fields = read_text_fields(tagged).fields;
  const auto found = fields.find(name);
  return found == fields.end() || found->second.isEmpty() ? "" : found->second.front().to8Bit(true);
}

// Making and encoding the sounds is done once for the suite; each test then works on copies in its
// own folder_. Nothing may write to pristine_, because later tests copy from it.
class TavrelTagTest : public ::testing::Test {
 protected:
  // The library, made once: three albums of two tracks, in five formats.
  static void SetUpTestSuite() {
    pristine_ = new TempFolder;
    const fs::path root = pristine_->path() / "music";
    for (const char* album : {"Alpha", "Beta", "Gamma"}) fs::create_directories(root / album);
    // Turns seconds into frames and gives both channels the same amplitude: 6 seconds become
    // 264600 frames.
    const auto tone = [](double amplitude, double seconds) {
      return sine(997, 44100, static_cast<std::size_t>(seconds * 44100), {amplitude, amplitude});
    };
    // The amplitudes 0.14 and 0.045 are 9.9 dB apart. That is wide enough to tell a gated album
    // loudness from a plain mean of the two tracks, as the first test does.
    write_sound_file((root / "Alpha/01 loud.flac").string(), tone(0.14, 6), 2, 44100,
                     SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_sound_file((root / "Alpha/02 quiet.wav").string(), tone(0.045, 9), 2, 44100,
                     SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    write_sound_file((root / "Beta/01.ogg").string(), tone(0.3, 5), 2, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_sound_file((root / "Beta/wave.wav").string(), tone(0.2, 4.3), 2, 44100);
    testing::run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=5 -ac 2 -c:a libmp3lame -b:a 128k '" +
                        (root / "Beta/02.mp3").string() + "'");
    // libsndfile does not write AAC, so ffmpeg makes this file. It is also the only track at 48000
    // Hz.
    testing::run_ffmpeg("-f lavfi -i sine=frequency=660:sample_rate=48000:duration=4 -ac 2 -c:a aac -b:a 128k '" +
                        (root / "Gamma/01.m4a").string() + "'");
    // Two channels of 44100 zeros a second for three seconds, in an album whose other track is
    // audible.
    write_sound_file((root / "Gamma/02 silence.wav").string(), std::vector<float>(2 * 44100 * 3, 0.0f), 2, 44100);
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  // A fresh copy of the library for one test.
  fs::path library(const std::string& name = "music") {
    // A test that needs two libraries side by side gives them different names. Copying again to
    // the same name would throw, since fs::copy does not replace existing files unless told to.
    const fs::path copy = folder_.path() / name;
    fs::copy(pristine_->path() / "music", copy, fs::copy_options::recursive);
    return copy;
  }

  // GoogleTest makes a new fixture object for every test, so folder_ is new each time, while the
  // static pristine_ lives from SetUpTestSuite to TearDownTestSuite.
  TempFolder folder_;
  static TempFolder* pristine_;
};
TempFolder* TavrelTagTest::pristine_ = nullptr;

TEST_F(TavrelTagTest, TagsEachFolderAsAnAlbumAndTheTagsReadBack) {
  const fs::path root = library();
  const ProgramRun run = tag({"--recursive", "--json", "--jobs", "2", root.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto files = by_file(run.lines, root);
  // Two files in Alpha, three in Beta and two in Gamma. The silent one is reported like the rest.
  ASSERT_EQ(files.size(), 7u) << run.out;

  const json& loud = files.at("Alpha/01 loud.flac");
  const json& quiet = files.at("Alpha/02 quiet.wav");
  for (const json* line : {&loud, &quiet}) {
    EXPECT_EQ(line->at("status"), "written");
    EXPECT_EQ(line->at("album"), (root / "Alpha").string());
    EXPECT_EQ(line->at("peak_kind"), "true");
  }
  // One album gain for both, from their blocks gated together: louder than
  // the mean of the two tracks, since the quiet one is 10 LU down.
  EXPECT_EQ(loud.at("album_gain"), quiet.at("album_gain"));
  EXPECT_EQ(loud.at("album_peak"), quiet.at("album_peak"));
  // Worked through: with 6 loud seconds and 9 quiet ones at about a tenth of the energy, the mean
  // energy is (6 + 0.93) / 15 = 0.46, so the album lies some 3.4 LU below the loud track. The mean
  // of the two LUFS values lies 4.9 below it. The quiet blocks stay in, as the relative gate is 10
  // LU under the mean energy.
  const double album = loud.at("album_lufs").get<double>();
  EXPECT_GT(album, (loud.at("lufs").get<double>() + quiet.at("lufs").get<double>()) / 2 + 0.5);
  EXPECT_LT(album, loud.at("lufs").get<double>());
  // The text is formed again from the lufs value in the line, so the JSON must carry enough digits
  // to round to the same gain.
  EXPECT_EQ(loud.at("track_gain").get<std::string>(), replaygain_gain_text(loud.at("lufs").get<double>()));

  // What the file holds is what the line says.
  EXPECT_EQ(field(root / "Alpha/01 loud.flac", "REPLAYGAIN_TRACK_GAIN"), loud.at("track_gain").get<std::string>());
  EXPECT_EQ(field(root / "Alpha/01 loud.flac", "REPLAYGAIN_ALBUM_GAIN"), loud.at("album_gain").get<std::string>());
  EXPECT_EQ(field(root / "Alpha/02 quiet.wav", "REPLAYGAIN_TRACK_PEAK"), quiet.at("track_peak").get<std::string>());
  // These cover the other formats, each of which stores its tags in its own way. Here it is enough
  // that both the track and the album tags are found again by the reader.
  for (const char* name : {"Beta/01.ogg", "Beta/02.mp3", "Beta/wave.wav", "Gamma/01.m4a"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files.at(name).at("status"), "written");
    const LoudnessTagsRead read = read_loudness_tags(root / name);
    EXPECT_FALSE(read.failure);
    EXPECT_TRUE(read.present.track);
    EXPECT_TRUE(read.present.album);
  }
  // A silent track has no gain of its own and leaves its album's loudness
  // to the other track; it gets the album's fields only.
  const json& silence = files.at("Gamma/02 silence.wav");
  EXPECT_EQ(silence.at("status"), "written");
  EXPECT_TRUE(silence.at("track_gain").is_null());
  EXPECT_EQ(silence.at("album_gain"), files.at("Gamma/01.m4a").at("album_gain"));
  // Compared exactly: digital silence is below the absolute gate of the loudness measurement, so
  // its blocks add nothing and the album's loudness is that of the one audible track.
  EXPECT_EQ(files.at("Gamma/01.m4a").at("album_lufs"), files.at("Gamma/01.m4a").at("lufs"));
  EXPECT_EQ(field(root / "Gamma/02 silence.wav", "REPLAYGAIN_TRACK_GAIN"), "");
  EXPECT_EQ(field(root / "Gamma/02 silence.wav", "REPLAYGAIN_ALBUM_GAIN"), silence.at("album_gain").get<std::string>());
  // With --json the summary goes to standard error, which leaves standard output to the JSON
  // lines. In table mode it is part of standard output.
  EXPECT_NE(run.err.find("7 files: 7 written, 0 skipped (already tagged), 0 silent, 0 failed"), std::string::npos)
      << run.err;

  // Without an album, a silent file gets nothing.
  const ProgramRun alone = tag({"--json", (root / "Gamma/02 silence.wav").string()});
  // A silent file is an outcome of its own and not a failure, so the status is 0.
  EXPECT_EQ(alone.status, 0) << alone.err;
  ASSERT_EQ(alone.lines.size(), 1u);
  EXPECT_EQ(alone.lines[0].at("status"), "silent");
}

TEST_F(TavrelTagTest, AlbumModesChooseWhichFilesShareAGain) {
  const fs::path root = library();
  // Named files without --album: track tags only.
  ProgramRun run = tag({"--json", (root / "Alpha/01 loud.flac").string(), (root / "Beta/01.ogg").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2u);
  for (const json& line : run.lines) EXPECT_TRUE(line.at("album_gain").is_null());
  // The library is a fresh copy, so any album tag found here could only have come from this run.
  EXPECT_FALSE(read_loudness_tags(root / "Beta/01.ogg").present.album);

  // --album: all named files are one album.
  run = tag({"--json", "--album", (root / "Alpha/01 loud.flac").string(), (root / "Beta/01.ogg").string()});
  ASSERT_EQ(run.lines.size(), 2u) << run.err;
  EXPECT_EQ(run.lines[0].at("album_gain"), run.lines[1].at("album_gain"));
  EXPECT_FALSE(run.lines[0].at("album_gain").is_null());

  // --album-by tags: the same ALBUM and ALBUMARTIST across two folders.
  for (const char* name : {"Alpha/02 quiet.wav", "Beta/wave.wav"}) {
    TagFile file(root / name, StreamAccess::read_write);
    TagLib::PropertyMap fields;
    fields.insert("ALBUM", TagLib::StringList("Shared"));
    fields.insert("ALBUMARTIST", TagLib::StringList("Both"));
    write_text_fields(file, fields);
    file.save(Id3v2Version::v4);
  }
  run = tag({"--json", "--recursive", "--album-by", "tags", root.string()});
  const auto files = by_file(run.lines, root);
  ASSERT_EQ(files.size(), 7u) << run.err;
  // The label is the album artist, then the album title. A file without these tags belongs to no
  // album: its folder is not used instead, and its album fields are null.
  EXPECT_EQ(files.at("Alpha/02 quiet.wav").at("album"), "Both / Shared");
  EXPECT_EQ(files.at("Alpha/02 quiet.wav").at("album_gain"), files.at("Beta/wave.wav").at("album_gain"));
  EXPECT_TRUE(files.at("Alpha/01 loud.flac").at("album").is_null());
  EXPECT_TRUE(files.at("Alpha/01 loud.flac").at("album_gain").is_null());
}

TEST_F(TavrelTagTest, SkipTaggedGoesOnWhereARunStopped) {
  const fs::path root = library();
  ASSERT_EQ(tag({"--recursive", "--json", root.string()}).status, 0);
  // Taken after the first run has written its tags. The same time after the second run shows that
  // a skipped file was not even rewritten with equal contents.
  const auto modified = fs::last_write_time(root / "Alpha/01 loud.flac");

  ProgramRun again = tag({"--recursive", "--skip-tagged", "--json", root.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  auto files = by_file(again.lines, root);
  for (const char* name : {"Alpha/01 loud.flac", "Alpha/02 quiet.wav", "Beta/02.mp3", "Gamma/01.m4a"}) {
    EXPECT_EQ(files.at(name).at("status"), "skipped") << name;
  }
  EXPECT_EQ(fs::last_write_time(root / "Alpha/01 loud.flac"), modified);

  // A track that lost its tags: its whole album is measured again, the rest
  // is left alone.
  ASSERT_EQ(tag({"--remove-tags", (root / "Alpha/02 quiet.wav").string()}).status, 0);
  EXPECT_FALSE(read_loudness_tags(root / "Alpha/02 quiet.wav").present.track);
  again = tag({"--recursive", "--skip-tagged", "--json", root.string()});
  files = by_file(again.lines, root);
  // This track still had all its tags but is written again, because an album gain needs the blocks
  // of every track in the album. Skipping is decided for an album as a whole.
  EXPECT_EQ(files.at("Alpha/01 loud.flac").at("status"), "written");
  EXPECT_EQ(files.at("Alpha/02 quiet.wav").at("status"), "written");
  EXPECT_EQ(files.at("Beta/02.mp3").at("status"), "skipped");
  EXPECT_TRUE(read_loudness_tags(root / "Alpha/02 quiet.wav").present.album);
}

TEST_F(TavrelTagTest, TwoShardsUnderGnuParallelAddUpToOneRun) {
  // A missing GNU parallel fails the test instead of skipping it, so the sharding cannot go
  // unchecked unnoticed.
  const std::optional<std::string> parallel = audio::find_executable("parallel");
  ASSERT_TRUE(parallel) << "GNU parallel is needed (scripts/install-deps installs it)";
  // Each run gets its own untagged copy, so the sharded run cannot pick up tags that the single
  // run wrote.
  const fs::path whole = library("whole");
  const fs::path sharded = library("sharded");
  const ProgramRun one = tag({"--recursive", "--json", whole.string()});
  ASSERT_EQ(one.status, 0) << one.err;
  // GNU parallel starts the command once for each value after ":::" and puts it in place of {},
  // giving --shard 1/2 and --shard 2/2 on the same folder. It holds back each job's output until
  // the job is done, so JSON lines of the two do not mix, and --keep-order prints shard 1 first.
  // Its status is 0 only if both jobs succeeded.
  const ProgramRun shards =
      run_program(*parallel, {"--will-cite", "--keep-order", TAVREL_TAG_PATH, "--recursive", "--json", "--shard",
                              "{}/2", sharded.string(), ":::", "1", "2"});
  ASSERT_EQ(shards.status, 0) << shards.err;

  const auto expected = by_file(one.lines, whole);
  const auto got = by_file(shards.lines, sharded);
  ASSERT_EQ(got.size(), expected.size()) << shards.out;
  for (const auto& [name, line] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name));
    // path and album are left out because they contain the folder, which differs between the
    // copies. The album values matter most: if the tracks of one album were split between shards,
    // each shard would gate only its own blocks and get another album gain.
    for (const char* key : {"status", "lufs", "track_gain", "track_peak", "album_lufs", "album_gain", "album_peak"}) {
      EXPECT_EQ(got.at(name).at(key), line.at(key)) << key;
    }
  }
}

TEST_F(TavrelTagTest, FilesItMayNotWriteAreReportedAndTheOthersGoOn) {
  const fs::path root = library();
  // Read permission stays, so the file can still be measured and its tags read back below; only
  // writing is refused.
  fs::permissions(root / "Beta/01.ogg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Two different failures in one run: a file that cannot be written and a name that does not
  // exist. Together they give status 1, and the other files are still tagged.
  const ProgramRun run = tag({"--recursive", "--json", root.string(), (root / "missing.flac").string()});
  EXPECT_EQ(run.status, 1);
  const auto files = by_file(run.lines, root);
  EXPECT_EQ(files.at("Beta/01.ogg").at("status"), "failed");
  EXPECT_FALSE(files.at("Beta/01.ogg").at("error").get<std::string>().empty());
  // This track is in the same album as the read-only one, so one failed file does not hold back
  // the rest of its album.
  EXPECT_EQ(files.at("Beta/02.mp3").at("status"), "written");
  EXPECT_EQ(files.at("Alpha/01 loud.flac").at("status"), "written");
  EXPECT_FALSE(read_loudness_tags(root / "Beta/01.ogg").present.track);
  EXPECT_NE(run.err.find("not found: " + (root / "missing.flac").string()), std::string::npos) << run.err;
  // The mask keeps just the read, write and execute bits. They must be as the test set them: the
  // program may not make a file writable to get its tags in.
  EXPECT_EQ(fs::status(root / "Beta/01.ogg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(TavrelTagTest, TableAndCsvSayTheSame) {
  const fs::path root = library();
  // A folder is given without --recursive, which is enough for the files that lie directly in it.
  ProgramRun table = tag({root.string() + "/Alpha"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("written"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("2 files: 2 written, 0 skipped (already tagged), 0 silent, 0 failed"), std::string::npos)
      << table.out;
  // Works on the tags the table run has just written, so there is something to remove. The header
  // is compared up to the first newline and whole, since scripts rely on the names and order of
  // the columns.
  ProgramRun csv = tag({"--csv", "--remove-tags", root.string() + "/Alpha"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "path,status,album,lufs,peak_db,peak_kind,track_gain,track_peak,album_lufs,album_gain,album_peak,error");
  EXPECT_NE(csv.out.find(",removed,"), std::string::npos) << csv.out;
  EXPECT_FALSE(read_loudness_tags(root / "Alpha/01 loud.flac").present.track);
}

TEST_F(TavrelTagTest, KilledAtAnyMomentEveryFileHoldsItsOldTagsOrItsNew) {
  // Old tags: sample peaks. New tags: true peaks, which differ. Runs killed
  // at random moments, then each file is read whole and holds one or the
  // other; a signal ends a run in order, with every file finished.
  const fs::path root = library();
  // The reference copy goes through both kinds of run undisturbed. Its last run gives the new peak
  // each file should end up with, while the library under root still has only the old ones.
  const fs::path reference = library("reference");
  ASSERT_EQ(tag({"--recursive", "--sample-peak", root.string()}).status, 0);
  ASSERT_EQ(tag({"--recursive", "--sample-peak", reference.string()}).status, 0);
  const ProgramRun full = tag({"--recursive", "--json", reference.string()});
  const auto new_lines = by_file(full.lines, reference);
  std::map<std::string, std::string> old_peaks;
  // Read from the files under root before any run is killed. The silent track has no peak of its
  // own and gives an empty string here.
  for (const auto& [name, line] : new_lines) old_peaks[name] = field(root / name, "REPLAYGAIN_TRACK_PEAK");

  // The fixed seed repeats the same series of delays, up to 900 ms, though how far a run gets in
  // that time depends on the machine.
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Without --skip-tagged every round sets out to write all files again. A file that already has
    // its new tags gets the same values once more, so "old or new" holds after any number of
    // rounds.
    Child child(TAVREL_TAG_PATH, {"--recursive", "--jobs", "2", root.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 900)(random)));
    // Even rounds use SIGKILL, which cannot be caught, so only the way files are replaced can
    // protect them. Odd rounds use SIGTERM, which the program can act on.
    child.signal(round % 2 == 0 ? SIGKILL : SIGTERM);
    const int status = child.wait();
    // 143 is 128 + 15, the usual status for a program that ends on SIGTERM; 0 means it was done
    // before the signal came. A run that the signal ended directly has no exit status to check.
    if (round % 2 == 1 && WIFEXITED(status)) {
      EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 143);
    }
    for (const auto& [name, line] : new_lines) {
      SCOPED_TRACE(name);
      const LoudnessTagsRead read = read_loudness_tags(root / name);
      // The file must be readable before its peak is compared: a half-written one would fail here.
      ASSERT_FALSE(read.failure) << read.failure->message;
      // The silent track has a null peak in the reference run, so there is no new value to compare
      // with.
      if (name.ends_with(".opus") || line.at("track_peak").is_null()) continue;
      const std::string peak = field(root / name, "REPLAYGAIN_TRACK_PEAK");
      EXPECT_TRUE(peak == old_peaks[name] || peak == line.at("track_peak").get<std::string>()) << peak;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string leaf = entry.path().filename().string();
      // A killed run may leave a hidden working copy behind, but its name must carry the program's
      // own mark, so that it can be recognised and cleared away later.
      if (leaf[0] == '.') {
        EXPECT_NE(leaf.find(".tavrel-tag-"), std::string::npos) << leaf;
      }
    }
  }
  // The leftovers are only seconds old, so the age limit is set to zero to have them all count as
  // stale. Each album folder is cleaned separately, and then no hidden file may remain.
  for (const char* album : {"Alpha", "Beta", "Gamma"}) remove_stale_tag_copies(root / album, std::chrono::seconds(0));
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

TEST_F(TavrelTagTest, RefusesWhatItCannotDo) {
  // Shards are counted from 1 to the total, so both 3/2 and 0/2 are out of range. Other cases pair
  // options that exclude each other, such as --json with --csv, or give a value that is not
  // accepted.
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"--shard", "3/2", "x.flac"},
      {"--shard", "0/2", "x.flac"},
      {"--album", "--album-by", "tags", "x.flac"},
      {"--album-by", "disc", "x.flac"},
      {"--json", "--csv", "x.flac"},
      {"--jobs", "0", "x.flac"},
      {"--null", "x.flac"},
      {"--bogus", "x.flac"},
  };
  for (const auto& arguments : usage_errors) {
    // The arguments are joined for the failure message. The first case is empty, so there is no
    // arguments[0] to show.
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    const ProgramRun run = tag(arguments);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_NE(run.err.find("Usage: tavrel-tag"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace tavrel::tags
