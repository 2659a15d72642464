// tavrel-measure as a user runs it: its table, its JSON and CSV lines, its exit
// status and its diagnostics on stderr.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <limits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "audio/grids/fourier_resampler.hpp"
#include "audio_files.hpp"
#include "program_output.hpp"
#include "test_support.hpp"

namespace tavrel::audio {
namespace {

using testing::kFailingStdouts;
using testing::run_program;
using testing::safe_for_a_terminal;
using testing::Stdout;
using testing::stdout_name;
using testing::TempFolder;
using testing::sine;
using testing::write_sound_file;

struct ProgramRun {
  int status;
  std::vector<std::string> out;
  std::string err;
};

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TavrelMeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_sound_file(folder.file("loud.wav"), sine(997, 48000, 96000, {1.0, 1.0}), 2, 48000);
    write_sound_file(folder.file("quiet.wav"), sine(997, 44100, 88200, {0.1}), 1, 44100);
    write_sound_file(folder.file("silent.wav"), std::vector<float>(48000, 0.0f), 1, 48000);
  }

  // Runs the program on `arguments` (our own names, free of shell syntax).
  ProgramRun run(const std::string& arguments) {
    std::string command = std::string(TAVREL_MEASURE_PATH) + " " + arguments + " > " +
                          folder.file("out.txt") + " 2> " + folder.file("err.txt");
    int status = std::system(command.c_str());
    std::ifstream err(folder.file("err.txt"));
    std::stringstream text;
    text << err.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines_of(folder.file("out.txt")),
            text.str()};
  }

  // The same, with the measuring budget set to `budget` bytes.
  ProgramRun run_with_budget(const std::string& budget, const std::string& arguments) {
    ::setenv("TAVREL_MEMORY_BUDGET", budget.c_str(), 1);
    ProgramRun result = run(arguments);
    ::unsetenv("TAVREL_MEMORY_BUDGET");
    return result;
  }

  std::string file(const char* name) { return folder.file(name); }

  TempFolder folder;
};

TEST_F(TavrelMeasureTest, JsonLinesInArgumentOrder) {
  ProgramRun result = run("--json --jobs 2 " + file("quiet.wav") + " " + file("loud.wav") + " " +
                   file("silent.wav") + " " + file("missing.wav"));
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.out.size(), 4u);
  auto quiet = nlohmann::json::parse(result.out[0]);
  auto loud = nlohmann::json::parse(result.out[1]);
  auto silent = nlohmann::json::parse(result.out[2]);
  auto missing = nlohmann::json::parse(result.out[3]);
  EXPECT_EQ(quiet["path"], file("quiet.wav"));
  EXPECT_NEAR(quiet["lufs"].get<double>(), -23.01, 0.02);
  EXPECT_NEAR(quiet["true_peak"].get<double>(), -20.0, 0.02);
  EXPECT_NEAR(loud["lufs"].get<double>(), 0.0, 0.02);
  EXPECT_TRUE(silent["lufs"].is_null());
  EXPECT_TRUE(silent["true_peak"].is_null());
  EXPECT_TRUE(silent["true_peak_kind"].is_null());
  // The line says why a decoded file has no loudness; stderr keeps the
  // console's own line.
  EXPECT_EQ(silent["error"], "Invalid LUFS value calculated for " + file("silent.wav") + ": nothing above the gate");
  EXPECT_EQ(quiet["true_peak_kind"], "oversampled");
  EXPECT_EQ(quiet["true_peak_wraps"], false);
  EXPECT_EQ(missing["path"], file("missing.wav"));
  EXPECT_TRUE(missing["lufs"].is_null());
  // Members in this order; numbers at full precision.
  EXPECT_TRUE(result.out[1].starts_with("{\"path\":")) << result.out[1];
  EXPECT_LT(result.out[1].find("\"lufs\""), result.out[1].find("\"true_peak\""));
  // The reasons go to stderr.
  EXPECT_NE(result.err.find("Invalid LUFS value calculated for " + file("silent.wav") + "\n"),
            std::string::npos) << result.err;
  EXPECT_NE(result.err.find("File not found: " + file("missing.wav")), std::string::npos);
}

TEST_F(TavrelMeasureTest, AlbumLineGatesTheFilesTogether) {
  // quiet.wav is at -23.01 LUFS and loud.wav at 0: gated together, the quiet
  // file's blocks fall under the relative gate, so the album is the loud
  // file's level, not the mean; the silent file adds nothing.
  ProgramRun result = run("--json --album " + file("quiet.wav") + " " + file("loud.wav") + " " + file("silent.wav"));
  ASSERT_EQ(result.out.size(), 4u);
  auto album = nlohmann::json::parse(result.out[3]);
  EXPECT_EQ(album["album"], true);
  EXPECT_EQ(album["files"], 3);
  EXPECT_NEAR(album["lufs"].get<double>(), 0.0, 0.02);
  EXPECT_NEAR(album["true_peak"].get<double>(), nlohmann::json::parse(result.out[1])["true_peak"].get<double>(), 1e-9);

  result = run("--album " + file("quiet.wav") + " " + file("missing.wav"));
  ASSERT_EQ(result.out.size(), 4u);
  EXPECT_TRUE(result.out[3].starts_with("Album")) << result.out[3];
  EXPECT_NE(result.out[3].find("(1 file was not measured)"), std::string::npos) << result.out[3];
}

TEST_F(TavrelMeasureTest, JobsShareOneMemoryBudget) {
  // Two 30 s files that each need about 34 MB to measure, under a budget of
  // 48 MB: they cannot be measured at once, so one waits for the other. A
  // 30 s file at 44.1 kHz whose resampling and oversampling would not fit a
  // budget of 20 MB is measured at its own rate, with its sample peak; a 135 s file whose decoded block alone is over the budget is
  // refused with its size.
  write_sound_file(file("first.wav"), sine(997, 44100, 1323001, {0.5, 0.5}), 2, 44100);
  write_sound_file(file("second.wav"), sine(440, 44100, 1323013, {0.25, 0.25}), 2, 44100);
  write_sound_file(file("long.wav"), sine(997, 48000, 6480007, {0.5, 0.5}), 2, 48000);
  ProgramRun alone = run("--json " + file("first.wav") + " " + file("second.wav"));
  ASSERT_EQ(alone.status, 0) << alone.err;

  ProgramRun shared = run_with_budget("48M", "--json --jobs 2 " + file("first.wav") + " " +
                                                 file("second.wav") + " " + file("long.wav"));
  EXPECT_EQ(shared.status, 1);
  ASSERT_EQ(shared.out.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto expected = nlohmann::json::parse(alone.out[i]);
    auto measured = nlohmann::json::parse(shared.out[i]);
    EXPECT_EQ(measured["lufs"], expected["lufs"]) << shared.err;
    EXPECT_EQ(measured["true_peak"], expected["true_peak"]) << shared.err;
  }
  EXPECT_TRUE(nlohmann::json::parse(shared.out[2])["lufs"].is_null());
  EXPECT_NE(shared.err.find("Error calculating LUFS for " + file("long.wav") +
                            ": File too long to measure in the available memory: needs 52 MB of "
                            "the 48 MB set aside for measuring"),
            std::string::npos)
      << shared.err;

  ProgramRun small = run_with_budget("20M", "--json " + file("first.wav"));
  EXPECT_EQ(small.status, 0) << small.err;
  EXPECT_NE(small.err.find("Resampling error for " + file("first.wav") + ": needs 34 MB of the 20 MB"),
            std::string::npos)
      << small.err;
  EXPECT_NE(small.err.find("Oversampling error: needs 21 MB of the 20 MB"), std::string::npos) << small.err;
  EXPECT_NEAR(nlohmann::json::parse(small.out[0])["lufs"].get<double>(),
              nlohmann::json::parse(alone.out[0])["lufs"].get<double>(), 0.05);
  // The answer says which peak it is, as the console line did.
  EXPECT_EQ(nlohmann::json::parse(small.out[0])["true_peak_kind"], "sample");
  EXPECT_EQ(nlohmann::json::parse(alone.out[0])["true_peak_kind"], "oversampled");
  ProgramRun small_csv = run_with_budget("20M", "--csv " + file("first.wav"));
  ASSERT_EQ(small_csv.out.size(), 2u);
  EXPECT_TRUE(small_csv.out[0].ends_with(",true_peak_kind")) << small_csv.out[0];
  EXPECT_TRUE(small_csv.out[1].ends_with(",sample")) << small_csv.out[1];
}

TEST_F(TavrelMeasureTest, AFileIsMeasuredInTheGridsMemoryAndAFewPieces) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is not the program's";
#endif
  if (!tavrel::audio::resampler_available()) GTEST_SKIP() << "built without the resampler";
  // Four minutes of 48 kHz stereo, every channel's true peak: the decoded
  // block (92 MB) is read onto the grids piece by piece, so the program
  // holds the grids, a few pieces and its own code, never the block beside
  // the grids.
  const std::size_t frames = 48000 * 240 + 11;
  write_sound_file(file("four-minutes.wav"), sine(997, 48000, frames, {0.5, 0.4}), 2, 48000,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ProgramRun measured = run("--json " + file("four-minutes.wav"));
  ASSERT_EQ(measured.status, 0) << measured.err;
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  const std::size_t grids = tavrel::audio::GridResampling::working_bytes(frames, 2, frames);
  const std::size_t block = frames * 2 * sizeof(float);
  EXPECT_LT(peak, grids + block / 2) << "peak " << peak << " bytes, grids " << grids << ", block " << block;
}

TEST_F(TavrelMeasureTest, TableWithTwoDecimalsAndDashes) {
  ProgramRun result = run(file("loud.wav") + " " + file("silent.wav"));
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.out.size(), 3u);
  std::string path_column(file("silent.wav").size(), ' ');
  EXPECT_EQ(result.out[0], "File" + path_column.substr(4) + "      LUFS      dBTP       LRA");
  // "loud" is two letters shorter than "silent"; two seconds have no
  // loudness range (it needs a 3 s window).
  EXPECT_EQ(result.out[1], file("loud.wav") + "        0.00      0.00         \u2013");
  EXPECT_EQ(result.out[2], file("silent.wav") + "         \u2013         \u2013         \u2013");

  ProgramRun measured = run("--jobs=1 " + file("loud.wav") + " " + file("quiet.wav"));
  EXPECT_EQ(measured.status, 0);
  ASSERT_EQ(measured.out.size(), 3u);
  EXPECT_TRUE(measured.out[2].ends_with("    -23.01    -20.00         \u2013")) << measured.out[2];
  EXPECT_EQ(measured.err, "");
}

TEST_F(TavrelMeasureTest, AnalysisInJsonAndCsvAndOneLinePerFailure) {
  // 20 s at -20 dBFS then 20 s at -30 dBFS, stereo: a loudness range of 10 LU.
  std::vector<float> steps = sine(1000, 48000, 960000, {0.1, 0.1});
  std::vector<float> quieter = sine(1000, 48000, 960000, {0.0316228, 0.0316228});
  steps.insert(steps.end(), quieter.begin(), quieter.end());
  write_sound_file(file("steps.wav"), steps, 2, 48000);
  std::ofstream(file("junk.wav")) << "RIFF but nothing else";

  ProgramRun json = run("--json " + file("steps.wav") + " " + file("junk.wav"));
  EXPECT_EQ(json.status, 1);
  ASSERT_EQ(json.out.size(), 2u);
  auto steps_line = nlohmann::json::parse(json.out[0]);
  EXPECT_NEAR(steps_line["loudness_range"].get<double>(), 10.0, 0.1);
  EXPECT_NEAR(steps_line["max_momentary"].get<double>(), -20.0, 0.1);
  EXPECT_NEAR(steps_line["max_short_term"].get<double>(), -20.0, 0.1);
  ASSERT_EQ(steps_line["channel_true_peaks"].size(), 2u);
  EXPECT_FALSE(steps_line.contains("error"));
  auto junk_line = nlohmann::json::parse(json.out[1]);
  EXPECT_TRUE(junk_line["lufs"].is_null());
  EXPECT_TRUE(junk_line["error"].get<std::string>().starts_with("Error calculating LUFS for " + file("junk.wav")))
      << json.out[1];
  // One line on stderr for the failure, its trace only with --verbose.
  EXPECT_EQ(std::count(json.err.begin(), json.err.end(), '\n'), 1) << json.err;
  ProgramRun verbose = run("--json --verbose " + file("junk.wav"));
  EXPECT_NE(verbose.err.find("OtherFailure: "), std::string::npos) << verbose.err;

  ProgramRun csv = run("--csv " + file("steps.wav") + " " + file("junk.wav"));
  ASSERT_EQ(csv.out.size(), 3u);
  EXPECT_TRUE(csv.out[0].starts_with("name,lufs,true_peak_dbtp,")) << csv.out[0];
  EXPECT_NE(csv.out[1].find(",measured,10.0"), std::string::npos) << csv.out[1];
  EXPECT_NE(csv.out[2].find(",failed: Error calculating LUFS for "), std::string::npos) << csv.out[2];

  EXPECT_EQ(run("--json --csv " + file("steps.wav")).status, 2);
}

TEST_F(TavrelMeasureTest, CsvPlrGoesByTheHighestChannel) {
  if (!resampler_available()) GTEST_SKIP() << "built without the resampler: true peaks are sample peaks";
  // Over a quiet sine, the left channel's lone sample at 0.8 is the file's
  // largest sample, so the file's true peak is the left channel's; the right
  // channel's pair of samples at 0.75 overshoots between them, higher. With
  // equal channels the two peaks are one.
  const std::size_t frames = 48000 * 3 + 17;
  std::vector<float> uneven = sine(997, 48000, frames, {0.1, 0.1});
  uneven[48000 * 2] = 0.8f;
  uneven[96000 * 2 + 1] = 0.75f;
  uneven[96001 * 2 + 1] = 0.75f;
  write_sound_file(file("uneven.wav"), uneven, 2, 48000);
  struct Case {
    const char* name;
    bool highest_is_loudest;
  } cases[] = {{"uneven.wav", false}, {"loud.wav", true}, {"quiet.wav", true}};
  // The fields of a CSV line without quoted ones, the empty last ones kept.
  auto fields_of = [](const std::string& line) {
    std::vector<std::string> fields(1);
    for (char ch : line) {
      if (ch == ',') fields.emplace_back();
      else fields.back() += ch;
    }
    return fields;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun json = run("--json " + file(c.name));
    ProgramRun csv = run("--csv " + file(c.name));
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(csv.status, 0) << csv.err;
    ASSERT_EQ(csv.out.size(), 2u);
    auto measured = nlohmann::json::parse(json.out[0]);
    const double lufs = measured["lufs"].get<double>();
    const double true_peak = measured["true_peak"].get<double>();
    double highest = -std::numeric_limits<double>::infinity();
    for (const auto& peak : measured["channel_true_peaks"]) highest = std::max(highest, peak.get<double>());
    EXPECT_EQ(c.highest_is_loudest, highest == true_peak) << highest << " dBTP, the file's " << true_peak;
    if (!c.highest_is_loudest) {
      EXPECT_GT(highest, true_peak + 1.0);
    }

    const std::vector<std::string> header = fields_of(csv.out[0]);
    const std::vector<std::string> line = fields_of(csv.out[1]);
    ASSERT_EQ(line.size(), header.size()) << csv.out[1];
    const auto plr = std::find(header.begin(), header.end(), "plr_lu") - header.begin();
    const auto peak = std::find(header.begin(), header.end(), "true_peak_dbtp") - header.begin();
    ASSERT_LT(std::max(plr, peak), std::ssize(header)) << csv.out[0];
    // Two decimals: within half a hundredth. The true peak column stays the
    // file's own, as measured.
    EXPECT_NEAR(std::stod(line[static_cast<std::size_t>(plr)]), highest - lufs, 0.0051) << csv.out[1];
    EXPECT_NEAR(std::stod(line[static_cast<std::size_t>(peak)]), true_peak, 0.0051) << csv.out[1];
  }
}

TEST_F(TavrelMeasureTest, UsageAndInformation) {
  struct Case {
    std::string arguments;
    int status;
    const char* stdout_starts_with;
    const char* stderr_contains;
  } cases[] = {
      {"", 2, "", "no files given"},
      {"--jobs 0 " + file("loud.wav"), 2, "", "--jobs needs a whole number"},
      {"--jobs x " + file("loud.wav"), 2, "", "--jobs needs a whole number"},
      {"--jobs", 2, "", "--jobs needs a number"},
      {"--loud " + file("loud.wav"), 2, "", "unknown option '--loud'"},
      {"--help", 0, "Usage: tavrel-measure", ""},
      {"--version", 0, "tavrel-measure " TAVREL_VERSION, ""},
  };
  for (const auto& c : cases) {
    ProgramRun result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments;
    std::string first = result.out.empty() ? "" : result.out[0];
    EXPECT_TRUE(first.starts_with(c.stdout_starts_with)) << c.arguments << ": " << first;
    EXPECT_NE(result.err.find(c.stderr_contains), std::string::npos) << c.arguments << ": " << result.err;
  }
}

TEST_F(TavrelMeasureTest, OutputThatCannotBeWrittenEndsWithStatus3AndOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{file("loud.wav"), file("quiet.wav")}, "the results"},
      {{"--json", file("loud.wav"), file("quiet.wav")}, "the results"},
      {{"--csv", "--jobs", "1", file("loud.wav"), file("quiet.wav")}, "the results"},
      {{"--help"}, "the help"},
      {{"--version"}, "the version"},
  };
  for (const auto& [where, reason] : kFailingStdouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stdout_name(where)) + ", " + c.arguments[0]);
      const auto end = run_program(TAVREL_MEASURE_PATH, c.arguments, where, folder);
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.exit_status, 3);
      EXPECT_EQ(end.err, reason ? "tavrel-measure: cannot write " + std::string(c.what) + ": " + reason + "\n"
                                : std::string());
    }
  }
}

TEST_F(TavrelMeasureTest, NamesStayDistinctRecoverableAndHarmlessToTerminals) {
  const std::vector<float> sound = sine(997, 48000, 48000, {0.5});
  const std::string stray_ff = file("a\xff.wav"), stray_fe = file("a\xfe.wav");
  const std::string controls = file("esc\x1b]0;title\x07\nline.wav");
  for (const std::string& name : {stray_ff, stray_fe, controls}) write_sound_file(name, sound, 1, 48000);
  const std::string missing = file("gone\x1b[31m.wav");
  const std::vector<std::string> names = {stray_ff, stray_fe, controls, missing};
  const std::string folder_path = folder.path().string();

  for (const char* format : {"", "--json", "--csv"}) {
    SCOPED_TRACE(*format ? format : "table");
    std::vector<std::string> arguments = names;
    if (*format) arguments.insert(arguments.begin(), format);
    const auto end = run_program(TAVREL_MEASURE_PATH, arguments, Stdout::file, folder);
    EXPECT_EQ(end.exit_status, 1);
    // The missing file's name, escaped wherever stderr says it.
    EXPECT_TRUE(safe_for_a_terminal(end.err)) << end.err;
    EXPECT_NE(end.err.find("gone\\x1b[31m.wav"), std::string::npos) << end.err;
    EXPECT_EQ(end.out.find_first_of("\xff\xfe"), std::string::npos) << end.out;

    if (std::string(format) == "--json") {
      std::vector<nlohmann::json> lines;
      std::istringstream out(end.out);
      for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0]["path"], folder_path + "/a\\xff.wav");
      EXPECT_EQ(lines[0]["path_bytes"], testing::hex(stray_ff));
      EXPECT_EQ(lines[1]["path"], folder_path + "/a\\xfe.wav");
      EXPECT_EQ(lines[1]["path_bytes"], testing::hex(stray_fe));
      // Valid UTF-8 stays exactly as it is, control characters and all.
      EXPECT_EQ(lines[2]["path"], controls);
      EXPECT_FALSE(lines[2].contains("path_bytes"));
      EXPECT_EQ(lines[3]["path"], missing);
      EXPECT_TRUE(lines[3].contains("error"));
    } else if (std::string(format) == "--csv") {
      EXPECT_NE(end.out.find("\n" + folder_path + "/a\\xff.wav,"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("\n" + folder_path + "/a\\xfe.wav,"), std::string::npos) << end.out;
    } else {
      EXPECT_TRUE(safe_for_a_terminal(end.out)) << end.out;
      std::vector<std::string> rows;
      std::istringstream out(end.out);
      for (std::string line; std::getline(out, line);) rows.push_back(line);
      ASSERT_EQ(rows.size(), 5u) << end.out;
      EXPECT_EQ(rows[3].rfind(folder_path + "/esc\\x1b]0;title\\x07\\nline.wav  ", 0), 0u) << rows[3];
      // Escapes count as what they show, so the columns still line up.
      const auto columns = [](const std::string& row) {
        return std::count_if(row.begin(), row.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; });
      };
      for (const std::string& row : rows) EXPECT_EQ(columns(row), columns(rows[0])) << row;
    }
  }
}

}  // namespace
}  // namespace tavrel::audio
