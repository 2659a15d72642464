// tavrel-measure: measures the integrated loudness and true peak of audio
// files from the command line, several files at once on a pool of threads
// sharing one AudioProcessor. Results go to stdout in argument order as soon
// as each is known; diagnostics go to stderr.
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/meters/album_loudness.hpp"
#include "audio/audio_processor.hpp"
#include "audio/worker_pool.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "tools/command_line.hpp"
#include "tools/escaping_stream.hpp"

namespace {

using tavrel::audio::Analysis;
using tavrel::audio::AudioProcessor;
using tavrel::audio::MeasurementResult;
using tavrel::audio::peak_kind_name;
using tavrel::tools::csv_field;
using tavrel::tools::csv_text;
using tavrel::tools::display_width;
using tavrel::tools::json_level;
using tavrel::tools::pad_left;
using tavrel::tools::pad_right;
using tavrel::tools::parse_jobs;
using tavrel::tools::printable;
using tavrel::tools::report_output_failure;
using tavrel::tools::utf8_text;
using tavrel::tools::write_line;
using tavrel::tools::write_text;

// A failed write to stdout has no constant here: those paths return whatever report_output_failure
// gives instead.
constexpr int kExitMeasured = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: tavrel-measure [--json | --csv] [--album] [--jobs N] [--verbose] FILE...\n"
    "Measures the integrated loudness (LUFS, ITU-R BS.1770 at 48 kHz), the\n"
    "true peak (dBTP, 4x oversampled) and the loudness range (LU, EBU Tech\n"
    "3342) of each FILE.\n"
    "\n"
    "  --json      one JSON object per line: \"path\", \"lufs\", \"true_peak\",\n"
    "              \"loudness_range\", \"max_momentary\", \"max_short_term\",\n"
    "              \"channel_true_peaks\", \"true_peak_position\",\n"
    "              \"true_peak_kind\" (\"oversampled\", or \"sample\" when memory\n"
    "              or the resampler left only the sample peak), \"true_peak_wraps\"\n"
    "              (the peak lies between the last sample and the first), and\n"
    "              \"error\" with the reason for a file that was not measured; a name\n"
    "              that is not UTF-8 has each stray byte as \\xNN in \"path\"\n"
    "              and its exact bytes in hex in \"path_bytes\"\n"
    "  --csv       the columns of the player page's CSV export (those that\n"
    "              need a target or a delivery stay empty); as on the page,\n"
    "              the PLR is the highest channel's true peak minus the\n"
    "              integrated loudness; stray bytes of a name that is not\n"
    "              UTF-8 are written as \\xNN\n"
    "  --album     the files are also one album: a last line gives its\n"
    "              loudness (the gating blocks of all files gated together)\n"
    "              and peak (the highest file's); in JSON, an object with\n"
    "              \"album\": true\n"
    "  --verbose   also the stack trace of a failure that is not the file's\n"
    "  --jobs N    measure up to N files at a time (default: one per core this\n"
    "              process may use; never more at once than there are cores,\n"
    "              and a lone file uses every core)\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Exit status: 0 when every file was measured, 1 when any was not, 2 on a\n"
    "usage error, 3 when the results could not be written (a full disk, a\n"
    "closed stdout, a reader that stopped reading). Reasons for a missing\n"
    "value are written to stderr. Tables and stderr show control characters\n"
    "and stray bytes in names as escapes such as \\n, \\x1b and \\xff.\n";

// What main gathers from the arguments and run only reads. At most one of json and csv is set,
// which main checks before calling run; with neither, the output is the table.
struct Options {
  bool json = false;
  bool csv = false;
  bool verbose = false;
  bool album = false;
  // 0 stands for "not given"; run then takes the number of usable cores.
  unsigned jobs = 0;
  std::vector<std::string> files;
};

// Returns the status so that main can write "return usage_error(...)". The message may quote an
// argument and is therefore escaped; kUsage is printed as it is, because escaping would turn its
// line breaks into \n.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "tavrel-measure: %s\n%s", printable(message).c_str(), kUsage);
  return kExitUsage;
}

// snprintf cuts a number too long for the buffer instead of writing past it.
std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Builds the object for one file, measured or not. The ordered type keeps keys in the order they
// are assigned, so moving a line here moves the key in the output. A file without a result has the
// same keys with null for its figures, plus "error".
std::string json_line(const std::string& path, const Analysis& analysis) {
  const std::optional<MeasurementResult>& result = analysis.result;
  nlohmann::ordered_json line;
  tavrel::tools::set_json_name(line, "path", path);
  line["lufs"] = result ? nlohmann::ordered_json(result->lufs) : nlohmann::ordered_json(nullptr);
  line["true_peak"] = json_level(result ? result->true_peak : std::nullopt);
  line["loudness_range"] = json_level(result ? result->loudness_range : std::nullopt);
  line["max_momentary"] = json_level(result ? result->max_momentary : std::nullopt);
  line["max_short_term"] = json_level(result ? result->max_short_term : std::nullopt);
  // Every channel is pushed, even one without a peak, so an entry's index stays the channel's
  // index. Without a result the key is null and not an empty array, which would read as a file
  // with no channels.
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  if (result) {
    for (const auto& peak : result->channel_true_peaks) channels.push_back(json_level(peak));
  }
  line["channel_true_peaks"] = result ? channels : nlohmann::ordered_json(nullptr);
  line["true_peak_position"] = json_level(result ? result->true_peak_position : std::nullopt);
  // The kind is only said of a peak that exists: a file can have a loudness but no true peak, and
  // then both are null.
  line["true_peak_kind"] = result && result->true_peak ? nlohmann::ordered_json(peak_kind_name(result->true_peak_kind))
                                                       : nlohmann::ordered_json(nullptr);
  // This key is true or false and never null: a file without a result says false.
  line["true_peak_wraps"] = result && result->true_peak_wraps;
  if (!result) line["error"] = utf8_text(analysis.failure);
  // An indent of -1 keeps the object on one line, which the one-object-per-line output relies on.
  // With the replace handler, invalid UTF-8 left in a string becomes U+FFFD; the default handler
  // would throw and end the whole run over one file.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The player page's CSV columns, in its order.
constexpr const char* kCsvHeader =
    "name,lufs,true_peak_dbtp,gain_db,predicted_peak_dbtp,gain_limited,target_lufs,ceiling_dbtp,status,"
    "loudness_range_lu,max_momentary_lufs,max_short_term_lufs,plr_lu,channel_true_peaks_dbtp,"
    "true_peak_position_s,delivery,delivery_as_is,delivery_normalised,true_peak_kind";


// Formats a number for a CSV field, where an absent value is an empty field. Rounding can leave a
// negative zero: -0.004 prints as "-0.00", which reads back equal to 0.0, so it is printed again
// from 0.0 as "0.00". The format must take exactly one double.
std::string csv_number(std::optional<double> value, const char* format = "%.2f") {
  if (!value) return "";
  char text[64];
  std::snprintf(text, sizeof text, format, *value);
  if (std::strtod(text, nullptr) == 0.0) std::snprintf(text, sizeof text, format, 0.0);
  return text;
}

// Builds one row with the 19 fields of kCsvHeader in the same order; a column added to one must be
// added to the other and to the commas in album_line. A file that was not measured keeps its name
// and status, and its other fields are empty.
std::string csv_line(const std::string& path, const Analysis& analysis) {
  const std::optional<MeasurementResult>& r = analysis.result;
  std::string channels;
  std::optional<double> plr;
  if (r) {
    // The channels share one field, joined by semicolons, such as "-1.20;-3.45". A channel without
    // a peak leaves an empty piece, as in "-1.20;;-3.45", so the later ones keep their position.
    for (std::size_t c = 0; c < r->channel_true_peaks.size(); ++c) {
      if (c > 0) channels += ';';
      channels += csv_number(r->channel_true_peaks[c]);
    }
    // With a highest channel peak of -1.0 and a loudness of -14.0 the PLR is 13.0. It stays empty
    // when no peak is known.
    if (std::optional<double> peak = tavrel::audio::highest_true_peak(*r)) plr = *peak - r->lufs;
  }
  // The reason is free text that may hold a comma, so the status goes through csv_field below.
  const std::string status = r ? "measured" : "failed: " + utf8_text(analysis.failure);
  std::vector<std::string> fields = {
      csv_field(csv_text(utf8_text(path))),
      r ? csv_number(r->lufs) : "",
      r ? csv_number(r->true_peak) : "",
      "", "", "", "", "",  // gain, predicted peak, limited, target, ceiling: the page's
      csv_field(status),
      r ? csv_number(r->loudness_range) : "",
      r ? csv_number(r->max_momentary) : "",
      r ? csv_number(r->max_short_term) : "",
      csv_number(plr),
      csv_field(channels),
      r ? csv_number(r->true_peak_position, "%.3f") : "",
      "", "", "",  // delivery and its checks: the page's
      r && r->true_peak ? peak_kind_name(r->true_peak_kind) : ""};
  // Commas go between fields only, and empty fields still get theirs: a failed file's row ends in
  // a comma because its last field is empty.
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += fields[i];
  }
  return line;
}

// Lays out the text table. The width of the name column is fixed in the constructor from all the
// names, since the first rows are printed while later files are still being measured.
class Table {
 public:
  // Starts from the heading's width, so that names shorter than "File" do not narrow the column.
  // Names are measured as they will be printed: a line break in one counts as the two characters
  // of \n.
  explicit Table(const std::vector<std::string>& files) {
    path_width_ = display_width("File");
    for (const auto& file : files) path_width_ = std::max(path_width_, display_width(printable(file)));
  }
  std::string header() const {
    return pad_right("File", path_width_) + "  " + pad_left("LUFS", kNumberWidth) + "  " +
           pad_left("dBTP", kNumberWidth) + "  " + pad_left("LRA", kNumberWidth);
  }
  // Each cell starts as a dash and is overwritten only when its value exists, so a file with a
  // loudness but no loudness range shows a dash in that column alone.
  std::string row(const std::string& path, const std::optional<MeasurementResult>& result) const {
    std::string cells[3] = {"\u2013", "\u2013", "\u2013"};
    if (result) {
      cells[0] = two_decimals(result->lufs);
      if (result->true_peak) cells[1] = two_decimals(*result->true_peak);
      if (result->loudness_range) cells[2] = two_decimals(*result->loudness_range);
    }
    std::string line = pad_right(printable(path), path_width_);
    for (const auto& cell : cells) line += "  " + pad_left(cell, kNumberWidth);
    return line;
  }


 private:
  static constexpr std::size_t kNumberWidth = 8;
  std::size_t path_width_;
};

// The album of all the files: their gating blocks gated together, the
// highest peak. Silent files add nothing; a file that was not measured
// leaves the album without a figure.
std::string album_line(const Options& options, const std::vector<Analysis>& results, const Table& table) {
  // These point into results, so results must not change while this function runs. The caller sees
  // to that by calling it only after every file's slot has been filled and waited for.
  std::vector<const MeasurementResult*> tracks;
  std::size_t unmeasured = 0;
  for (const Analysis& analysis : results) {
    if (analysis.result) {
      tracks.push_back(&*analysis.result);
    } else if (!analysis.silent) {
      ++unmeasured;
    }
  }
  std::optional<double> lufs;
  std::optional<double> peak;
  std::string error;
  // One unmeasured file is enough to withhold the figures, since an album without one of its
  // tracks would be a different album. The text reads "1 file was not measured" or "2 files were
  // not measured".
  if (unmeasured > 0) {
    error = std::to_string(unmeasured) + (unmeasured == 1 ? " file was" : " files were") + " not measured";
  } else {
    const tavrel::audio::AlbumLoudness album = tavrel::audio::album_loudness(tracks);
    // Without a finite loudness neither figure is given, not even the peak.
    if (std::isfinite(album.integrated)) {
      lufs = album.integrated;
      peak = album.true_peak;
    } else {
      error = "the album is silent";
    }
  }
  // "files" counts every file given, including silent ones and those not measured. "error" appears
  // only when there are no figures.
  if (options.json) {
    nlohmann::ordered_json line;
    line["album"] = true;
    line["files"] = results.size();
    line["lufs"] = json_level(lufs);
    line["true_peak"] = json_level(peak);
    if (!error.empty()) line["error"] = error;
    return line.dump();
  }
  if (options.csv) {
    // The commas must match kCsvHeader. After the peak, six of them pass the five page-only
    // columns and put the status in the ninth; the ten at the end leave the remaining ten columns
    // empty, which makes 19.
    std::string line = "Album," + csv_number(lufs) + "," + csv_number(peak) + ",,,,,,";
    line += error.empty() ? "measured" : csv_field("failed: " + error);
    return line + ",,,,,,,,,,";
  }
  // Borrows Table::row by filling in just the two figures an album has; the loudness range is left
  // unset and shows as a dash. Without a loudness, row stays empty and all three cells are dashes.
  MeasurementResult shown;
  std::optional<MeasurementResult> row;
  if (lufs) {
    shown.lufs = *lufs;
    shown.true_peak = peak;
    row = shown;
  }
  std::string line = table.row("Album", row);
  if (!error.empty()) line += "  (" + error + ")";
  return line;
}

// Measures on worker threads and prints on this one. Workers claim files by index and fill that
// file's slot in results; this thread waits for the slots in argument order and writes each line.
// Requires at least one file, which main checks.
int run(const Options& options) {
  // One line per failed file; the trace of a failure only when asked for.
  // Names in them are escaped as in the table.
  using tavrel::tools::LineBreaks;
  std::FILE* diagnostics = tavrel::tools::open_escaping_stream(stderr, LineBreaks::one_line_per_flush);
  std::FILE* traces = options.verbose ? tavrel::tools::open_escaping_stream(stderr, LineBreaks::kept)
                                      : std::fopen("/dev/null", "w");
  // Done before the processor is made and before any thread starts, so that their lines already
  // take these streams. A stream that could not be opened falls back to plain stderr, where names
  // are not escaped but nothing is lost.
  tavrel::set_console_streams(diagnostics ? diagnostics : stderr, traces ? traces : stderr);
  tavrel::audio::load_audio_processor_module();
  const AudioProcessor processor;

  const std::size_t count = options.files.size();
  // Both vectors get their full size here and never grow, so a reference to one slot stays valid
  // while workers fill others. The mutex guards both.
  std::vector<Analysis> results(count);
  std::vector<char> done(count, 0);
  std::mutex mutex;
  std::condition_variable finished;
  // The index of the next unclaimed file. The atomic increment hands each index to exactly one
  // worker.
  std::atomic<std::size_t> next{0};
  // Set when the results cannot be written: no further file is worth
  // measuring (those in progress finish, and are not said).
  std::atomic<bool> output_failed{false};

  auto work = [&] {
    // Each worker also takes one index past the end before it stops, so with 3 files and 2 workers
    // next finishes at 5.
    for (std::size_t i = next++; i < count; i = next++) {
      // Every channel's true peak costs a pass per channel; only JSON and
      // CSV report them.
      Analysis result =
          output_failed ? Analysis{} : processor.analyse(options.files[i], {},
                                                {.profile = true, .every_channel_peak = options.json || options.csv});
      // Locked only after the analysis, so that files are measured side by side and the lock
      // covers just the hand-over. The result is stored before done is set, and both under the
      // lock the reader takes.
      std::lock_guard lock(mutex);
      results[i] = std::move(result);
      done[i] = 1;
      finished.notify_all();
    }
  };
  // The thread count is capped by the number of files: 8 jobs for 3 files start 3 threads. The
  // minimum is taken as size_t so that a large count is not cut first, and the result fits
  // unsigned because it is no larger than jobs.
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = tavrel::audio::usable_cores();
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);

  Table table(options.files);
  // Stays 0 while output works. The first error ends the loop and is kept for the report at the
  // end.
  int write_error = 0;
  if (options.csv) {
    write_error = write_line(stdout, kCsvHeader);
  } else if (!options.json) {
    write_error = write_line(stdout, table.header());
  }
  bool all_measured = true;
  for (std::size_t i = 0; i < count && write_error == 0; ++i) {
    {
      // If the third file is ready first, its line waits here until the first two are printed. The
      // predicate is needed because a wake-up may be for another file, and it also covers a file
      // finished before the wait began.
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return done[i] != 0; });
    }
    // Read without the lock: done[i] was seen set under the mutex, and no worker writes a slot
    // twice.
    const Analysis& result = results[i];
    // Any file without a result counts, so a silent one that has none makes the exit status 1 even
    // though album_line passes over it.
    all_measured = all_measured && result.result.has_value();
    std::string line = options.json  ? json_line(options.files[i], result)
                       : options.csv ? csv_line(options.files[i], result)
                                     : table.row(options.files[i], result.result);
    write_error = write_line(stdout, line);
  }
  // Reached with no write error only after the loop has waited for every file, so results is
  // complete and no longer written to.
  if (options.album && write_error == 0) write_error = write_line(stdout, album_line(options, results, table));
  // Must come before the joins: workers then pass over the remaining files and stop after the one
  // they are on.
  if (write_error != 0) output_failed = true;
  // The workers use this function's locals by reference, and destroying a thread that was not
  // joined ends the process, so no return may come before this once they run.
  for (auto& worker : workers) worker.join();
  // Lost output outranks files that failed.
  if (write_error != 0) return report_output_failure("tavrel-measure", "the results", write_error);
  return all_measured ? kExitMeasured : kExitSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Both calls come before the first write, so they hold for every path below, including --help
  // and usage errors.
  tavrel::tools::keep_standard_descriptors();
  tavrel::tools::ignore_broken_pipes();
  Options options;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    // The test for an empty argument guards argument[0]. A lone "-" is taken as a file name, and
    // after "--" everything is, so a file called -take.wav is given as "-- -take.wav".
    if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
      options.files.emplace_back(argument);
    } else if (argument == "--") {
      only_files = true;
    } else if (argument == "--help" || argument == "-h") {
      // Answered as soon as it is met: arguments after it are not looked at, while a mistake
      // before it has already ended the program.
      if (int error = write_text(stdout, kUsage)) {
        return report_output_failure("tavrel-measure", "the help", error);
      }
      return kExitMeasured;
    } else if (argument == "--version") {
      if (int error = write_line(stdout, std::string("tavrel-measure ") + TAVREL_VERSION)) {
        return report_output_failure("tavrel-measure", "the version", error);
      }
      return kExitMeasured;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--csv") {
      options.csv = true;
    } else if (argument == "--album") {
      options.album = true;
    } else if (argument == "--verbose") {
      options.verbose = true;
    } else if (argument == "--jobs" || argument.starts_with("--jobs=")) {
      // Takes "--jobs 4" and "--jobs=4". In the first form the next argument is consumed as the
      // value whatever it looks like, and ++i keeps the loop from reading it again.
      std::string_view value;
      if (argument == "--jobs") {
        if (i + 1 >= argc) return usage_error("--jobs needs a number");
        value = argv[++i];
      } else {
        value = argument.substr(std::strlen("--jobs="));
      }
      auto jobs = parse_jobs(value);
      if (!jobs) return usage_error("--jobs needs a whole number of at least 1, not '" +
                                    std::string(value) + "'");
      options.jobs = *jobs;
    } else {
      return usage_error("unknown option '" + std::string(argument) + "'");
    }
  }
  // Checked after the loop because options and files may come in any order. run relies on both
  // checks.
  if (options.files.empty()) return usage_error("no files given");
  if (options.json && options.csv) return usage_error("--json and --csv cannot be combined");
  try {
    return run(options);
  } catch (...) {
    tavrel::FailureReport report = tavrel::describe_current_failure();
    std::fprintf(stderr, "tavrel-measure: %s\n", printable(report.message).c_str());
    return kExitSomeFailed;
  }
}
