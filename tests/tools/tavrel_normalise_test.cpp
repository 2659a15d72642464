// tavrel-normalise as a user runs it: its JSON lines and table, its exit
// status, the names it gives, what it refuses and what it cleans up.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_files.hpp"
#include "program_output.hpp"
#include "render/copy_names.hpp"
#include "test_support.hpp"

namespace tavrel::render {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::sine;
using testing::kFailingStdouts;
using testing::run_program;
using testing::safe_for_a_terminal;
using testing::Stdout;
using testing::stdout_name;
using testing::TempFolder;
using testing::write_sound_file;

// status is the exit code, or -1 when the program did not exit by itself, so a run killed by a
// signal never matches an expected 0, 1 or 2. out is standard output cut at newlines; err is
// standard error in one piece.
struct ProgramRun {
  int status;
  std::vector<std::string> out;
  std::string err;
};

// Bare names of what lies directly in the folder, hidden ones included. Being a set, it can be
// compared whole whatever order the directory is read in, so an equality check also shows that
// nothing extra was left there.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Sources and output are fresh folders for each test, so a test may add files, overwrite copies or
// age them without touching another test.
class TavrelNormaliseTest : public ::testing::Test {
 protected:
  // sine takes the frequency, the rate, the number of frames and one amplitude per channel: 96000
  // frames at 48000 Hz and 88200 at 44100 Hz both last two seconds. The amplitudes put the tones
  // on either side of the -16 LUFS target, so one copy needs a positive gain and another a
  // negative one.
  void SetUp() override {
    write_sound_file(sources.file("speech.wav"), sine(997, 48000, 96000, {0.05, 0.05}), 2, 48000,
                     SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    write_sound_file(sources.file("music.flac"), sine(440, 44100, 88200, {0.5}), 1, 44100,
                     SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_sound_file(sources.file("lossy.ogg"), sine(997, 48000, 96000, {0.1, 0.1}), 2, 48000,
                     SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    // One second of zeros leaves no loudness to work a gain from. This is the file that must fail
    // while the others in the same run are copied.
    write_sound_file(sources.file("silent.wav"), std::vector<float>(48000, 0.0f), 1, 48000);
  }

  // Waits for the program to end before reading what it wrote, then splits the output into lines.
  // Empty output gives no lines, and a last line without a newline still counts. A raw newline
  // inside a file name would show up as one line too many.
  ProgramRun run(const std::vector<std::string>& arguments) {
    Child child(TAVREL_NORMALISE_PATH, arguments);
    const int status = child.wait();
    std::vector<std::string> lines;
    std::istringstream out(child.out());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines, child.err()};
  }

  // Only builds the argument list; nothing runs here. The files are bare names that are looked up
  // in sources, and extra options go before them. The target of -16 LUFS and the ceiling of -1
  // dBTP set here are the figures the tests' expectations are worked from.
  std::vector<std::string> copy_to(const fs::path& folder, std::vector<std::string> files,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--target", "-16", "--ceiling", "-1", "--output", folder.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (const std::string& file : files) arguments.push_back(sources.file(file));
    return arguments;
  }

  TempFolder sources;
  TempFolder output;
};

TEST_F(TavrelNormaliseTest, JsonLinesInArgumentOrderAndTheFailuresSaid) {
  // With two jobs a later file can be done before an earlier one, yet the lines are read below by
  // position, so they must come out in the order of the arguments. The silent file alone makes the
  // status 1; it still gets a line of its own.
  const ProgramRun result = run(copy_to(
      output.path(), {"speech.wav", "lossy.ogg", "music.flac", "silent.wav"}, {"--json", "--jobs", "2"}));
  EXPECT_EQ(result.status, 1) << result.err;
  // Stops the test here if a line is missing, since the indexing below would otherwise read past
  // the end of the vector.
  ASSERT_EQ(result.out.size(), 4u) << result.err;
  const auto speech = nlohmann::json::parse(result.out[0]);
  const auto lossy = nlohmann::json::parse(result.out[1]);
  const auto music = nlohmann::json::parse(result.out[2]);
  const auto silent = nlohmann::json::parse(result.out[3]);

  for (const auto& [line, name] : {std::pair{speech, "speech.wav"}, std::pair{music, "music.flac"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(line["path"], sources.file(name));
    EXPECT_EQ(line["output"], output.file(name));
    EXPECT_TRUE(line["written"].get<bool>());
    // A gain in dB moves the loudness by the same number of LU, so after minus before must equal
    // the gain, and after must land on the plan. The small tolerances leave room for rounding to
    // the copy's sample format.
    EXPECT_NEAR(line["after"]["lufs"].get<double>(), line["planned_lufs"].get<double>(), 0.05);
    EXPECT_NEAR(line["after"]["lufs"].get<double>() - line["before"]["lufs"].get<double>(),
                line["gain"].get<double>(), 0.02);
    EXPECT_LE(line["after"]["true_peak"].get<double>(), -1.0 + 0.01);
    EXPECT_FALSE(line.contains("error"));
  }
  // The quiet one is raised, the loud 16-bit one lowered, with dither.
  EXPECT_GT(speech["gain"].get<double>(), 0.0);
  // Amplitude 0.05 is about -26 dBFS, so the 10 dB or so this tone needs leaves its peak near -16
  // dBTP, far below the ceiling. The plan is therefore the target itself.
  EXPECT_NEAR(speech["planned_lufs"].get<double>(), -16.0, 1e-9);
  EXPECT_FALSE(speech["dithered"].get<bool>());
  EXPECT_LT(music["gain"].get<double>(), 0.0);
  EXPECT_TRUE(music["dithered"].get<bool>());

  // The Ogg Vorbis file is encoded again, and says so.
  EXPECT_TRUE(lossy["written"].get<bool>()) << lossy.dump();
  // Lossy encoding changes the samples after the gain is applied, hence a wider tolerance than the
  // 0.05 for the other two. The ceiling gets no such allowance.
  EXPECT_NEAR(lossy["after"]["lufs"].get<double>(), lossy["planned_lufs"].get<double>(), 0.3);
  EXPECT_LE(lossy["after"]["true_peak"].get<double>(), -1.0 + 0.01);
  EXPECT_NE(lossy["notes"].dump().find("encoded again with libvorbis"), std::string::npos) << lossy.dump();
  EXPECT_EQ(silent["error_kind"], "not_measured");
  // With --json the note is given twice: in the file's own line, and on standard error behind the
  // path of the source.
  EXPECT_NE(result.err.find(sources.file("lossy.ogg") + ": encoded again with libvorbis"), std::string::npos)
      << result.err;

  // The silent file has no copy, and no working file is left beside the three that were written.
  EXPECT_EQ(names_in(output.path()), (std::set<std::string>{"speech.wav", "music.flac", "lossy.ogg"}));
}

// Without --force an existing name costs that file its copy and makes the status 1, with the old
// bytes untouched. With --force the same command succeeds and the folder still holds just the one
// name.
TEST_F(TavrelNormaliseTest, ExistingFilesAreReplacedOnlyWithForce) {
  testing::write_file(output.file("speech.wav"), "the user's file");
  const ProgramRun refused = run(copy_to(output.path(), {"speech.wav"}, {"--json"}));
  EXPECT_EQ(refused.status, 1);
  ASSERT_EQ(refused.out.size(), 1u) << refused.err;
  const auto line = nlohmann::json::parse(refused.out[0]);
  EXPECT_EQ(line["error_kind"], "exists");
  EXPECT_NE(line["error"].get<std::string>().find("(--force replaces it)"), std::string::npos);
  EXPECT_EQ(testing::read_file(output.file("speech.wav")), "the user's file");

  const ProgramRun forced = run(copy_to(output.path(), {"speech.wav"}, {"--json", "--force"}));
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(testing::read_file(output.file("speech.wav")), "the user's file");
  EXPECT_EQ(names_in(output.path()), std::set<std::string>{"speech.wav"});
}

TEST_F(TavrelNormaliseTest, TableAndSuffixedNamesInTheSourcesFolder) {
  // Output goes into the folder the sources are in, so a copy needs a name of its own. The
  // loudness goes into the name, and --format flac replaces the extension, for the Ogg Vorbis file
  // too.
  const ProgramRun result = run(copy_to(sources.path(), {"speech.wav", "lossy.ogg"}, {"--format", "flac"}));
  EXPECT_EQ(result.status, 0) << result.err;
  // The heading and one row for each file.
  ASSERT_EQ(result.out.size(), 3u);
  EXPECT_TRUE(result.out[0].starts_with("File")) << result.out[0];
  EXPECT_NE(result.out[0].find("LUFS     dBTP     Gain     Plan     Copy     dBTP  Result"),
            std::string::npos)
      << result.out[0];
  // The file name has the real minus sign, U+2212, while the number in the table row below is
  // written with a plain ASCII hyphen. A search for one does not find the other.
  const std::string speech_copy = sources.file("speech (\u221216 LUFS).flac");
  const std::string lossy_copy = sources.file("lossy (\u221216 LUFS).flac");
  EXPECT_NE(result.out[1].find("-16.00  written " + speech_copy), std::string::npos) << result.out[1];
  EXPECT_NE(result.out[2].find("written " + lossy_copy), std::string::npos) << result.out[2];
  EXPECT_TRUE(fs::exists(speech_copy));
  EXPECT_TRUE(fs::exists(lossy_copy));
}

TEST_F(TavrelNormaliseTest, HiddenCopiesOfAKilledRunAreRemoved) {
  // The name comes from partial_copy_name rather than being spelled out here, so the test follows
  // the naming scheme if that changes.
  const std::string stale = partial_copy_name("speech.wav", ".wav", 42);
  testing::write_file(output.file(stale), "half a copy");
  // The first entry is the access time and the second the modification time; both are set back by
  // an hour so that the file looks abandoned rather than in use by another run.
  const timespec long_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, output.file(stale).c_str(), long_ago, 0), 0);
  // Clearing up is reported on standard error but is no failure: the status stays 0 and the new
  // copy is made in the same run.
  const ProgramRun result = run(copy_to(output.path(), {"speech.wav"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("removed the unfinished copy " + output.file(stale)), std::string::npos)
      << result.err;
  EXPECT_EQ(names_in(output.path()), std::set<std::string>{"speech.wav"});
}

TEST_F(TavrelNormaliseTest, TheLimiterReachesTheTargetWherePeaksWouldHoldTheGain) {
  // A quiet tone with three 5 ms bursts 21 dB above it: at -16 LUFS the
  // bursts would pass the ceiling by almost 3 dB.
  std::vector<float> samples = sine(997, 48000, 4 * 48000, {0.05, 0.05});
  // The bursts start at 1, 2 and 3 seconds, and 240 frames at 48000 Hz last 5 ms. At 3000 Hz that
  // is exactly 15 cycles, so each burst starts and ends near zero and adds no click of its own.
  // Tone and burst together reach about 0.55 against 0.05, a ratio of 11, or 20.8 dB.
  for (std::size_t at : {48000u, 96000u, 144000u}) {
    for (std::size_t n = 0; n < 240; ++n) {
      const float burst = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 3000 * n / 48000.0));
      // Samples are interleaved: frame f has its left sample at 2f and its right one at 2f + 1.
      // Both get the same burst, on top of the tone.
      samples[2 * (at + n)] += burst;
      samples[2 * (at + n) + 1] += burst;
    }
  }
  write_sound_file(sources.file("peaks.wav"), samples, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

  const ProgramRun json = run(copy_to(output.path(), {"peaks.wav", "speech.wav"}, {"--limit", "--json"}));
  EXPECT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.size(), 2u) << json.err;
  const auto peaks = nlohmann::json::parse(json.out[0]);
  const auto speech = nlohmann::json::parse(json.out[1]);
  EXPECT_TRUE(peaks["written"].get<bool>()) << peaks.dump();
  EXPECT_TRUE(peaks["limited"].get<bool>());
  EXPECT_FALSE(peaks["ceiling_limited"].get<bool>());
  // Compared exactly: with the limiter the plan is the target as given, not one lowered to suit
  // the peaks.
  EXPECT_EQ(peaks["planned_lufs"].get<double>(), -16.0);
  EXPECT_NEAR(peaks["gain"].get<double>(), -16.0 - peaks["before"]["lufs"].get<double>(), 1e-9);
  // The old peak plus the gain is where the peak would land without a limiter: above 1.5 dBTP, so
  // more than 2.5 dB over the ceiling. That is why the largest reduction below must also exceed
  // 2.5.
  EXPECT_GT(peaks["before"]["true_peak"].get<double>() + peaks["gain"].get<double>(), -1.0 + 2.5);
  EXPECT_NEAR(peaks["after"]["lufs"].get<double>(), -16.0, 0.1);
  EXPECT_LE(peaks["after"]["true_peak"].get<double>(), -1.0 + 0.01);
  const auto& limiter = peaks["limiter"];
  EXPECT_GT(limiter["largest_reduction"].get<double>(), 2.5) << limiter.dump();
  EXPECT_GE(limiter["passes"].get<int>(), 1);
  EXPECT_LE(limiter["passes"].get<int>(), 4);
  // Turning the bursts down takes some loudness away, so the gain that goes with the limiter may
  // be higher than the plain one to reach the target, but not lower.
  EXPECT_GE(limiter["gain"].get<double>(), peaks["gain"].get<double>());
  EXPECT_NE(json.err.find("peaks.wav: the limiter turned the loudest moments down by up to"),
            std::string::npos)
      << json.err;
  // A file clear of the ceiling is the plain gain, with no limiter.
  EXPECT_TRUE(speech["written"].get<bool>());
  EXPECT_FALSE(speech["limited"].get<bool>());
  // The key is present with a null value. Reading a missing key from a const json object by
  // operator[] is not allowed, so the program has to write it even when there is nothing to tell.
  EXPECT_TRUE(speech["limiter"].is_null());

  // The table says so beside the copy's name; without --limit the ceiling
  // holds the gain instead.
  const ProgramRun table = run(copy_to(output.path(), {"peaks.wav"}, {"--limit", "--force"}));
  EXPECT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(table.out.size(), 2u);
  EXPECT_NE(table.out[1].find("  written " + output.file("peaks.wav") + " (limited by up to "),
            std::string::npos)
      << table.out[1];
  const ProgramRun held = run(copy_to(output.path(), {"peaks.wav"}, {"--force"}));
  EXPECT_EQ(held.status, 0) << held.err;
  ASSERT_EQ(held.out.size(), 2u);
  EXPECT_NE(held.out[1].find("(gain held by the ceiling)"), std::string::npos) << held.out[1];
}

TEST_F(TavrelNormaliseTest, ASignalWhileACopyIsEncodedLeavesNothingBehind) {
  // Three minutes of noise as MP3: long enough to be stopped while its copy
  // is decoded, gained and encoded again.
  const std::string song = sources.file("song.mp3");
  // The fixed seed gives the same noise every time, so the work to be interrupted does not vary
  // from one run of the test to the next.
  testing::run_ffmpeg("-f lavfi -i \"anoisesrc=c=pink:r=44100:a=0.2:d=180:seed=3\" -ac 2 -c:a libmp3lame -b:a 128k \"" +
                      song + "\"");
  Child child(TAVREL_NORMALISE_PATH, copy_to(output.path(), {"song.mp3"}));
  // The copy, the decoded source and the gained samples are all there: the
  // copy is being written or encoded.
  bool working = false;
  // Ends when three names are in the folder or when the child is done, whichever comes first. The
  // 5 ms pause keeps the polling from taking processor time from the program it watches.
  while (!working && !child.poll()) {
    working = names_in(output.path()).size() >= 3;
    if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If the program finished first there was nothing to interrupt, and the checks below would say
  // nothing about clearing up, so the test fails here.
  ASSERT_TRUE(working) << "the copy was done before it could be stopped: " << child.err();
  ::kill(child.pid(), SIGTERM);
  // The program has to catch the signal, clean up and exit with 1 by itself. Dying from SIGTERM
  // would make WIFEXITED false and leave no chance to remove its files.
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << child.err();
  EXPECT_NE(child.err().find("interrupted by a signal"), std::string::npos) << child.err();
  EXPECT_TRUE(names_in(output.path()).empty());
}

TEST_F(TavrelNormaliseTest, UsageErrors) {
  // Each case leaves out or spoils one thing: no target, no ceiling, no output folder, a target
  // that is no number, a format that is not offered, zero jobs, and no file to work on.
  const std::vector<std::vector<std::string>> cases = {
      {"--ceiling", "-1", "--output", "/tmp", "x.wav"},
      {"--target", "-16", "--output", "/tmp", "x.wav"},
      {"--target", "-16", "--ceiling", "-1", "x.wav"},
      {"--target", "loud", "--ceiling", "-1", "--output", "/tmp", "x.wav"},
      {"--target", "-16", "--ceiling", "-1", "--output", "/tmp", "--format", "mp3", "x.wav"},
      {"--target", "-16", "--ceiling", "-1", "--output", "/tmp", "--jobs", "0", "x.wav"},
      {"--target", "-16", "--ceiling", "-1", "--output", "/tmp"},
  };
  for (const auto& arguments : cases) {
    const ProgramRun result = run(arguments);
    EXPECT_EQ(result.status, 2) << arguments[0] << " " << arguments[1];
    EXPECT_NE(result.err.find("Usage: tavrel-normalise"), std::string::npos);
  }
  // A missing output folder is a well-formed command that cannot be carried out, so it ends with 1
  // rather than 2, and the folder is not created.
  const ProgramRun no_folder = run(copy_to(output.path() / "missing", {"speech.wav"}));
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_NE(no_folder.err.find("does not exist"), std::string::npos);
}

TEST_F(TavrelNormaliseTest, OutputThatCannotBeWrittenEndsWithStatus3AndOneLine) {
  // what is the phrase the error line must use for the thing that could not be written.
  struct Case {
    std::vector<std::string> arguments;
    const char* what;
  };
  // The same copies are made again for every kind of failing output, all into one folder, so both
  // copying cases need --force. Without it the second round would meet the files of the first.
  const std::vector<Case> cases = {
      {copy_to(output.path(), {"speech.wav", "music.flac"}, {"--force"}), "the results"},
      {copy_to(output.path(), {"speech.wav", "music.flac"}, {"--force", "--json", "--jobs", "1"}),
       "the results"},
      {{"--help"}, "the help"},
      {{"--version"}, "the version"},
  };
  for (const auto& [where, reason] : kFailingStdouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stdout_name(where)) + ", " + c.arguments.back());
      const auto end = run_program(TAVREL_NORMALISE_PATH, c.arguments, where, sources);
      // The program must notice the failed write and exit by itself. By default, writing to a pipe
      // that nobody reads kills a process with SIGPIPE, which would show here as a signal.
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.exit_status, 3);
      const std::string said = "tavrel-normalise: cannot write " + std::string(c.what) + ": ";
      // The whole of standard error is compared, so a second message, such as one per file, would
      // fail. Where the table gives no reason, the program must stay silent and the status alone
      // tells.
      EXPECT_EQ(end.err, reason ? said + reason + "\n" : std::string());
      // Copies started were finished; none is left half-made.
      for (const std::string& name : names_in(output.path())) EXPECT_NE(name[0], '.') << name;
    }
  }
}

TEST_F(TavrelNormaliseTest, NamesStayDistinctRecoverableAndHarmlessToTerminals) {
  const std::vector<float> sound = sine(997, 48000, 48000, {0.1});
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and the two names differ in that byte
  // alone. Putting the same replacement character in both places would make them look like one
  // file.
  const std::string stray_ff = "a\xff.wav", stray_fe = "a\xfe.wav";
  // Sent raw to a terminal, this name would set the window title, and its newline would break a
  // table row in two.
  const std::string controls = "esc\x1b]0;title\x07\nline.wav";
  for (const std::string& name : {stray_ff, stray_fe, controls}) {
    write_sound_file(sources.file(name), sound, 1, 48000);
  }
  // Never written to disk, so it is the one failure of each run, and its name has to be escaped in
  // the error message too.
  const std::string missing = "gone\x1b[31m.wav";

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "table");
    std::vector<std::string> extra = {"--force"};
    if (json) extra.push_back("--json");
    const auto end = run_program(TAVREL_NORMALISE_PATH,
                                 copy_to(output.path(), {stray_ff, stray_fe, controls, missing}, extra),
                                 Stdout::file, sources);
    EXPECT_EQ(end.exit_status, 1);
    EXPECT_TRUE(safe_for_a_terminal(end.err)) << end.err;
    EXPECT_NE(end.err.find("gone\\x1b[31m.wav"), std::string::npos) << end.err;
    // Holds for both forms of output: the stray bytes are never passed through, not even inside
    // JSON, where they would make the text invalid.
    EXPECT_EQ(end.out.find_first_of("\xff\xfe"), std::string::npos) << end.out;
    std::vector<std::string> lines;
    std::istringstream out(end.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);

    if (json) {
      ASSERT_EQ(lines.size(), 4u) << end.out;
      // path is readable but escaped, so it cannot be used to open the file; path_bytes gives the
      // exact bytes in hex. The same goes for output and output_bytes.
      for (std::size_t i = 0; i < 2; ++i) {
        const std::string& name = i == 0 ? stray_ff : stray_fe;
        const std::string shown = i == 0 ? "a\\xff.wav" : "a\\xfe.wav";
        const auto line = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(line["path"], sources.path().string() + "/" + shown);
        EXPECT_EQ(line["path_bytes"], testing::hex(sources.file(name)));
        EXPECT_EQ(line["output"], output.path().string() + "/" + shown);
        EXPECT_EQ(line["output_bytes"], testing::hex(output.file(name)));
      }
      // Valid UTF-8 stays exactly as it is, control characters and all.
      const auto escaped = nlohmann::json::parse(lines[2]);
      // Parsing undoes the JSON escapes, so path compares equal to the real name and no byte form
      // is needed beside it.
      EXPECT_EQ(escaped["path"], sources.file(controls));
      EXPECT_EQ(escaped["output"], output.file(controls));
      EXPECT_FALSE(escaped.contains("path_bytes"));
      EXPECT_FALSE(escaped.contains("output_bytes"));
    } else {
      EXPECT_TRUE(safe_for_a_terminal(end.out)) << end.out;
      ASSERT_EQ(lines.size(), 5u) << end.out;
      const std::string shown = "esc\\x1b]0;title\\x07\\nline.wav";
      // Row 3 is the third file, after the heading and the two stray-byte names. rfind with
      // position 0 matches only at the start of the line, and the two spaces show that the name
      // ends there.
      EXPECT_EQ(lines[3].rfind(sources.path().string() + "/" + shown + "  ", 0), 0u) << lines[3];
      EXPECT_NE(lines[3].find("written " + output.path().string() + "/" + shown), std::string::npos)
          << lines[3];
    }
  }
  // On disk the copies keep the exact bytes of their sources' names; the escaping is for display.
  // Both runs used the same names, so three files remain.
  EXPECT_EQ(names_in(output.path()), (std::set<std::string>{stray_ff, stray_fe, controls}));
}

}  // namespace
}  // namespace tavrel::render
