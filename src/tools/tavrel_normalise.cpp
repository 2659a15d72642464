// tavrel-normalise: writes normalised copies of audio files from the command
// line, each measured again before it gets its name, several files at once on
// a pool of threads sharing one AudioProcessor. Results go to stdout in
// argument order as soon as each is known (a table, or JSON lines);
// diagnostics go to stderr. SIGINT, SIGTERM and SIGHUP stop the copies in
// progress, which leave nothing behind.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/worker_pool.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "render/partial_copy.hpp"
#include "render/render_copy.hpp"
#include "tools/command_line.hpp"
#include "tools/escaping_stream.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::render::OutputFormat;
using tavrel::render::RenderFailureKind;
using tavrel::render::RenderOptions;
using tavrel::tools::display_width;
using tavrel::tools::json_level;
using tavrel::tools::option_value;
using tavrel::tools::pad_left;
using tavrel::tools::pad_right;
using tavrel::tools::parse_jobs;
using tavrel::tools::printable;
using tavrel::tools::report_output_failure;
using tavrel::tools::set_json_name;
using tavrel::tools::utf8_text;
using tavrel::tools::write_line;
using tavrel::tools::write_text;
using tavrel::render::RenderResult;

// kExitSomeFailed also covers an output folder that is missing and a failure that ends the whole
// run.
constexpr int kExitWritten = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

// Hidden copies left by a killed run are removed once unchanged this long.
constexpr std::chrono::minutes kStaleCopyAge{10};

constexpr const char* kUsage =
    "Usage: tavrel-normalise --target LUFS --ceiling DBTP --output DIR [--limit]\n"
    "                        [--format same|flac|wav] [--jobs N] [--json] [--force] FILE...\n"
    "Writes a copy of each FILE into DIR with the gain that brings it to the\n"
    "target loudness (LUFS, ITU-R BS.1770), lowered where the highest channel's\n"
    "true peak would pass the ceiling (dBTP). Each copy is measured again and\n"
    "given its name only when it lands within 0.05 LU of its plan and under the\n"
    "ceiling. In a file's own folder the copy is named \"NAME (\u221216 LUFS).EXT\".\n"
    "\n"
    "  --target LUFS   the loudness to reach, e.g. -16\n"
    "  --ceiling DBTP  the highest true peak allowed, e.g. -1\n"
    "  --output DIR    the folder the copies go to (it must exist)\n"
    "  --limit         reach the target with a limiter: files whose peaks would\n"
    "                  pass the ceiling keep the full gain, and a true-peak\n"
    "                  limiter turns their loudest moments down briefly; they\n"
    "                  land within 0.1 LU of the target\n"
    "  --format F      same (default): the source's own format; flac or wav:\n"
    "                  a lossless copy in that container\n"
    "  --jobs N        write up to N copies at a time (default: one per core)\n"
    "  --json          one JSON object per line instead of a table; a name\n"
    "                  that is not UTF-8 has each stray byte as \\xNN in \"path\"\n"
    "                  or \"output\" and its exact bytes in hex in \"path_bytes\"\n"
    "                  or \"output_bytes\"\n"
    "  --force         replace existing files of the copies' names\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 when every copy was written, 1 when any was not, 2 on a\n"
    "usage error, 3 when the results could not be written to stdout (a full\n"
    "disk, a closed stdout, a reader that stopped reading): then no more\n"
    "copies are started, and those in progress are finished and stay, as do\n"
    "those written before. Tables and stderr show control characters and\n"
    "stray bytes in names as escapes such as \\n, \\x1b and \\xff.\n";

// What main gathers and run reads. target, ceiling and output have no default: main refuses to go
// on without them, and run dereferences them unchecked. A jobs of 0 means one per usable core.
struct Options {
  std::optional<double> target;
  std::optional<double> ceiling;
  std::optional<std::string> output;
  OutputFormat format = OutputFormat::same;
  bool json = false;
  bool force = false;
  bool limit = false;
  unsigned jobs = 0;
  std::vector<std::string> files;
};

// Outside run because a signal handler is given no context of its own and can only reach such a
// variable. It is set once and never cleared.
std::atomic<bool> signalled{false};
// Set when the results cannot be written: no further copy is started (those
// in progress finish).
std::atomic<bool> output_failed{false};
// A signal handler may touch an atomic only if it is lock-free: with a hidden lock, a signal
// arriving while its own thread held that lock would hang.
static_assert(std::atomic<bool>::is_always_lock_free);

// Only raises the flag, since hardly anything else is allowed in a handler. Stopping and cleaning
// up happen on the ordinary threads, which see the flag through the Interruption made in run.
extern "C" void on_signal(int) { signalled.store(true); }

// Escapes the message, which may quote an argument, but not kUsage, whose line breaks must stay.
// Returns the status for main to pass on.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "tavrel-normalise: %s\n%s", printable(message).c_str(), kUsage);
  return kExitUsage;
}

// Reads a level that must fill the whole text: "-16" is taken, while "-16dB" stops at the d and is
// refused. from_chars ignores the locale, so the decimal sign is always a point, and it takes no
// leading space or plus sign. It does accept "inf" and "nan", which is why the value is also
// checked to be finite.
std::optional<double> parse_level(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An absent value is a dash. With sign set, positive values get a plus, which the gain column
// uses. A value that rounds to zero is printed again from 0.0, so -0.004 gives "0.00", or "+0.00"
// with a sign.
std::string two_decimals(std::optional<double> value, bool sign = false) {
  if (!value) return "\u2013";
  char text[64];
  std::snprintf(text, sizeof text, sign ? "%+.2f" : "%.2f", *value);
  // Never "-0.00".
  if (std::strtod(text, nullptr) == 0.0) std::snprintf(text, sizeof text, sign ? "%+.2f" : "%.2f", 0.0);
  return text;
}

// The words for "error_kind" in the JSON output, which scripts may compare, so they should stay as
// they are. The switch has no default, so that compilers can warn when a new kind has no case.
const char* kind_name(RenderFailureKind kind) {
  switch (kind) {
    case RenderFailureKind::unsupported:
      return "unsupported";
    case RenderFailureKind::not_measured:
      return "not_measured";
    case RenderFailureKind::exists:
      return "exists";
    case RenderFailureKind::failed:
      return "failed";
    case RenderFailureKind::interrupted:
      return "interrupted";
    case RenderFailureKind::missed_plan:
      return "missed_plan";
  }
  // Reached only for a value outside the listed kinds; without it the function would run off its
  // end.
  return "failed";
}

// The failure as the user reads it, with the option that helps where one does.
std::string failure_text(const RenderResult& result, const Options& options) {
  // Requires result.failure to be set; the callers check it or know that the copy is not ok.
  std::string text = result.failure->message;
  // The hint is left out where --force was already given or would not help, as when the copy would
  // replace its own source. That case is recognised by the wording of the message, so changing
  // those words where they are written changes this too.
  if (result.failure->kind == RenderFailureKind::exists && !options.force &&
      text.find("the source itself") == std::string::npos) {
    text += " (--force replaces it)";
  }
  // Only for the default format: with flac or wav already chosen, the hint would suggest what was
  // just tried.
  if (result.failure->kind == RenderFailureKind::unsupported && options.format == OutputFormat::same) {
    text += " (--format flac or --format wav)";
  }
  return text;
}

// The same shape serves "before" and "after". No report gives null for the whole object, while a
// single missing figure is left to json_level. Every channel is pushed, so an entry's index is its
// channel's.
nlohmann::ordered_json levels(const std::optional<tavrel::render::LevelReport>& report) {
  if (!report) return nullptr;
  nlohmann::ordered_json object;
  object["lufs"] = report->lufs;
  object["true_peak"] = json_level(report->true_peak);
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const auto& peak : report->channel_true_peaks) channels.push_back(json_level(peak));
  object["channel_true_peaks"] = channels;
  object["loudness_range"] = json_level(report->loudness_range);
  return object;
}

// Builds one copy's object with its keys in the order assigned below. They are there for every
// file, with null where a step was not reached; only "error_kind" and "error" depend on a failure.
std::string json_line(const RenderResult& result, const Options& options) {
  nlohmann::ordered_json line;
  set_json_name(line, "path", result.source);
  // A copy that failed before its name was settled has an empty path, which is given as null and
  // not as an empty name.
  if (result.output.empty()) {
    line["output"] = nullptr;
  } else {
    set_json_name(line, "output", result.output.string());
  }
  line["written"] = result.ok();
  line["before"] = levels(result.before);
  // The four values from the plan are null together when there is none. A false in their place
  // would claim that a plan was made and needed no limiting.
  line["gain"] = result.plan ? nlohmann::ordered_json(result.plan->gain_db) : nlohmann::ordered_json(nullptr);
  line["planned_lufs"] =
      result.plan ? nlohmann::ordered_json(result.plan->planned_lufs) : nlohmann::ordered_json(nullptr);
  // "ceiling_limited" says the gain was held down to stay under the ceiling, and "limited" that
  // the plan uses the limiter.
  line["ceiling_limited"] =
      result.plan ? nlohmann::ordered_json(result.plan->ceiling_limited) : nlohmann::ordered_json(nullptr);
  line["limited"] =
      result.plan ? nlohmann::ordered_json(result.plan->limited) : nlohmann::ordered_json(nullptr);
  if (result.limiter) {
    nlohmann::ordered_json limiter;
    limiter["largest_reduction"] = result.limiter->largest_reduction_db;
    limiter["gain"] = result.limiter->gain_db;
    limiter["margin"] = result.limiter->margin_db;
    limiter["passes"] = result.limiter->passes;
    line["limiter"] = limiter;
  } else {
    line["limiter"] = nullptr;
  }
  line["after"] = levels(result.after);
  line["dithered"] = result.dithered;
  // Stays an empty array when there are no notes, so readers need not test for the key.
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const std::string& note : result.notes) notes.push_back(utf8_text(note));
  line["notes"] = notes;
  if (result.failure) {
    line["error_kind"] = kind_name(result.failure->kind);
    line["error"] = utf8_text(failure_text(result, options));
  }
  // Kept on one line by the indent of -1. The replace handler puts U+FFFD for invalid UTF-8 that
  // is still in a string, where the default one would throw and end the run.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Before, plan and after side by side, then where the copy went (or why not).
class Table {
 public:
  // The width comes from all the names in advance, because rows are printed while later copies are
  // still being made. Names are measured in their escaped form, as row prints them.
  explicit Table(const std::vector<std::string>& files) : path_width_(display_width("File")) {
    for (const auto& file : files) path_width_ = std::max(path_width_, display_width(printable(file)));
  }
  // The titles must stay in step with the cells in row. dBTP appears twice: the first is the
  // source's peak, the second the copy's.
  std::string header() const {
    std::string line = pad_right("File", path_width_);
    for (const char* title : {"LUFS", "dBTP", "Gain", "Plan", "Copy", "dBTP"})
      line += "  " + pad_left(title, kNumber);
    return line + "  Result";
  }
  std::string row(const RenderResult& result, const Options& options) const {
    const auto& before = result.before;
    const auto& after = result.after;
    // Every cell can be missing on its own: a file that failed after planning shows its levels,
    // gain and plan but dashes for the copy. Only the gain carries a sign, as in "+2.50".
    const std::string cells[] = {
        two_decimals(before ? std::optional(before->lufs) : std::nullopt),
        two_decimals(before ? before->true_peak : std::nullopt),
        two_decimals(result.plan ? std::optional(result.plan->gain_db) : std::nullopt, true),
        two_decimals(result.plan ? std::optional(result.plan->planned_lufs) : std::nullopt),
        two_decimals(after ? std::optional(after->lufs) : std::nullopt),
        two_decimals(after ? after->true_peak : std::nullopt)};
    std::string line = pad_right(printable(result.source), path_width_);
    for (const auto& cell : cells) line += "  " + pad_left(cell, kNumber);
    // The result comes last and is not padded, so its length does not disturb the columns. Both
    // remarks can follow the path, such as "(limited by up to 3.20 dB)".
    if (result.ok()) {
      std::string written = "written " + printable(result.output.string());
      if (result.plan && result.plan->ceiling_limited) written += " (gain held by the ceiling)";
      if (result.limiter) {
        written += " (limited by up to " + two_decimals(result.limiter->largest_reduction_db) + " dB)";
      }
      return line + "  " + written;
    }
    // The failure text is escaped as a whole, since it may contain a path with a line break that
    // would split the row.
    return line + "  not written: " + printable(failure_text(result, options));
  }

 private:
  static constexpr std::size_t kNumber = 7;
  std::size_t path_width_;
};

// Makes the copies on worker threads and reports on this one, in argument order. The order of the
// set-up matters: console streams, then signal handling, then the clearing of old leftovers, and
// only then the threads. Expects target, ceiling and output to be set and at least one file, as
// main ensures.
int run(const Options& options) {
  // Names in the console's lines are escaped as in the table.
  using tavrel::tools::LineBreaks;
  std::FILE* diagnostics = tavrel::tools::open_escaping_stream(stderr, LineBreaks::one_line_per_flush);
  std::FILE* traces = tavrel::tools::open_escaping_stream(stderr, LineBreaks::kept);
  // A stream that could not be opened is replaced by stderr itself, so messages still appear,
  // though unescaped.
  tavrel::set_console_streams(diagnostics ? diagnostics : stderr, traces ? traces : stderr);
  tavrel::audio::load_audio_processor_module();
  const tavrel::audio::AudioProcessor processor;

  // The empty braces zero sa_flags, so SA_RESTART is not set and a blocking system call may return
  // early with EINTR when a signal arrives. The handlers are in place before any copy is started,
  // so from then on these signals raise the flag and do not kill the process at once.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  // Every worker hands this one object to render_copy, which can ask it whether a signal has come.
  // It is declared before the threads and outlives them, as they are joined below.
  const tavrel::audio::Interruption stop([] { return signalled.load(); }, "interrupted by a signal");

  const fs::path output(*options.output);
  std::vector<std::string> problems;
  // Runs before the workers start, so none of this run's own unfinished copies exist yet. The age
  // limit spares those another process is still writing. The call also fills problems, which is
  // why that list is printed after this loop.
  for (const fs::path& removed :
       tavrel::render::remove_stale_partial_copies(output, kStaleCopyAge, problems)) {
    // This goes straight to stderr and not through the escaping stream, so the path is escaped
    // here.
    std::fprintf(stderr, "tavrel-normalise: removed the unfinished copy %s of an earlier run\n",
                 printable(removed.string()).c_str());
  }
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "tavrel-normalise: %s\n", printable(problem).c_str());
  }

  // Shared by all workers and not changed once they run.
  RenderOptions render;
  render.target_lufs = *options.target;
  render.ceiling_dbtp = *options.ceiling;
  render.format = options.format;
  render.replace_existing = options.force;
  render.limit = options.limit;

  const std::size_t count = options.files.size();
  // One slot per file, sized once so that references stay valid while workers fill other slots.
  // The mutex guards results and done.
  std::vector<RenderResult> results(count);
  std::vector<char> done(count, 0);
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  // Each worker takes the next index until none is left; the atomic increment gives no index out
  // twice. A signal does not end this loop: the remaining files still go to render_copy along with
  // stop, so each has a result to report.
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      // Once the output has failed, the remaining files get an empty result and no copy is started
      // for them. Those results are never printed, as the loop below has ended by then.
      RenderResult result = output_failed ? RenderResult{}
                                          : tavrel::render::render_copy(render, options.files[i], output,
                                                                        processor, stop);
      // Taken only after the copy is done, so copies run side by side. The result is in place
      // before done says so.
      std::lock_guard lock(mutex);
      results[i] = std::move(result);
      done[i] = 1;
      finished.notify_all();
    }
  };
  // Never more threads than files: 8 jobs for 2 files start 2. As main insists on a file, there is
  // at least one thread unless the core count itself is 0.
  unsigned jobs = options.jobs == 0 ? tavrel::audio::usable_cores() : options.jobs;
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);

  const Table table(options.files);
  int write_error = options.json ? 0 : write_line(stdout, table.header());
  // The workers are already running, so they are told at once. The loop below is then skipped.
  if (write_error != 0) output_failed = true;
  bool all_written = true;
  for (std::size_t i = 0; i < count && write_error == 0; ++i) {
    {
      std::unique_lock lock(mutex);
      // Waits for this file even when later ones are ready, which keeps the rows in argument
      // order. The predicate sorts out wake-ups meant for other files.
      finished.wait(lock, [&] { return done[i] != 0; });
    }
    // Needs no lock: done[i] was seen under the mutex, and a slot is written once.
    const RenderResult& result = results[i];
    all_written = all_written && result.ok();
    const std::string line = options.json ? json_line(result, options) : table.row(result, options);
    write_error = write_line(stdout, line);
    // Set here and not after the loop, so that no worker starts another copy while the messages
    // below are printed.
    if (write_error != 0) output_failed = true;
    // Notes and the failure go to stderr even when the line above could not be written, so what is
    // known about this file is still said. The table has no column for notes, so with it this is
    // the only place they show.
    for (const std::string& note : result.notes) {
      std::fprintf(stderr, "tavrel-normalise: %s: %s\n", printable(result.source).c_str(),
                   printable(note).c_str());
    }
    // The reason is also in the row or the JSON line; repeating it here keeps it visible when
    // stdout goes to a file.
    if (result.failure) {
      std::fprintf(stderr, "tavrel-normalise: %s: %s\n", printable(result.source).c_str(),
                   printable(failure_text(result, options)).c_str());
    }
  }
  // Waits for the copies in progress, also after a write error. The threads use locals of this
  // function by reference, so none may be left running when it returns.
  for (auto& worker : workers) worker.join();
  // A failed write decides the status even if every copy was made, because the caller did not get
  // the full results.
  if (write_error != 0) return report_output_failure("tavrel-normalise", "the results", write_error);
  return all_written ? kExitWritten : kExitSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // These precede all output, so --help, --version and usage errors are covered as well.
  tavrel::tools::keep_standard_descriptors();
  tavrel::tools::ignore_broken_pipes();
  Options options;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    // Starts as false for each argument. option_value sets it when its option stands last with no
    // value, and gets i so that it can step over a value given as the next argument.
    bool missing = false;
    // The empty test must come first, as argument[0] is read after it. "-" counts as a file name,
    // and "--" makes file names of everything that follows.
    if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
      options.files.emplace_back(argument);
    } else if (argument == "--") {
      only_files = true;
    } else if (argument == "--help" || argument == "-h") {
      if (int error = write_text(stdout, kUsage)) {
        return report_output_failure("tavrel-normalise", "the help", error);
      }
      return kExitWritten;
    } else if (argument == "--version") {
      if (int error = write_line(stdout, std::string("tavrel-normalise ") + TAVREL_VERSION)) {
        return report_output_failure("tavrel-normalise", "the version", error);
      }
      return kExitWritten;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--force") {
      options.force = true;
    } else if (argument == "--limit") {
      options.limit = true;
    } else if (auto value = option_value("--target", argc, argv, i, missing)) {
      // A value such as "loud" leaves target empty, so one check after it covers both a missing
      // and an unreadable number. A repeated option replaces the earlier value.
      options.target = parse_level(*value);
      if (missing || !options.target) return usage_error("--target needs a loudness in LUFS, such as -16");
    } else if (auto value = option_value("--ceiling", argc, argv, i, missing)) {
      options.ceiling = parse_level(*value);
      if (missing || !options.ceiling) return usage_error("--ceiling needs a true peak in dBTP, such as -1");
    } else if (auto value = option_value("--output", argc, argv, i, missing)) {
      // An empty folder name is refused here, since --output= gives a value that is present but
      // names nothing.
      if (missing || value->empty()) return usage_error("--output needs a folder");
      options.output = std::string(*value);
    } else if (auto value = option_value("--format", argc, argv, i, missing)) {
      // The names must match exactly, so "FLAC" is refused.
      if (*value == "same") {
        options.format = OutputFormat::same;
      } else if (*value == "flac") {
        options.format = OutputFormat::flac;
      } else if (*value == "wav") {
        options.format = OutputFormat::wav;
      } else {
        return usage_error("--format takes same, flac or wav");
      }
    } else if (auto value = option_value("--jobs", argc, argv, i, missing)) {
      // With no value there is nothing to parse, so both cases end in the same message. A number
      // of at least 1 also keeps 0 free to mean "not given".
      auto jobs = missing ? std::nullopt : parse_jobs(*value);
      if (!jobs)
        return usage_error("--jobs needs a whole number of at least 1, not '" + std::string(*value) + "'");
      options.jobs = *jobs;
    } else {
      return usage_error("unknown option '" + std::string(argument) + "'");
    }
  }
  // Checked once all arguments are read, as they may come in any order. With several missing, only
  // the first in this order is named.
  if (!options.target) return usage_error("--target is needed");
  if (!options.ceiling) return usage_error("--ceiling is needed");
  if (!options.output) return usage_error("--output is needed");
  if (options.files.empty()) return usage_error("no files given");
  std::error_code error;
  // The error_code form does not throw: a path that cannot be examined gives false and ends here
  // like one that is missing. This is checked before any source is read, and it counts as a
  // failure and not as a usage error.
  if (!fs::is_directory(*options.output, error)) {
    std::fprintf(stderr, "tavrel-normalise: the output folder %s does not exist\n",
                 printable(*options.output).c_str());
    return kExitSomeFailed;
  }
  try {
    // A failure of a single copy comes back in its RenderResult and is reported by run. What is
    // caught below ended the run as a whole, such as the set-up failing.
    return run(options);
  } catch (...) {
    tavrel::FailureReport report = tavrel::describe_current_failure();
    std::fprintf(stderr, "tavrel-normalise: %s\n", printable(report.message).c_str());
    return kExitSomeFailed;
  }
}
