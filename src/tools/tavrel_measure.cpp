// tavrel-measure: measures the integrated loudness and true peak of audio
// files from the command line, several files at once on a pool of threads
// sharing one AudioProcessor. Results go to stdout in argument order as soon
// as each is known; diagnostics go to stderr.
#include <atomic>
#include <charconv>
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

#include "audio/audio_processor.hpp"
#include "audio/worker_pool.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"

namespace {

using tavrel::audio::AudioProcessor;
using tavrel::audio::MeasurementResult;

constexpr int kExitMeasured = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: tavrel-measure [--json] [--jobs N] FILE...\n"
    "Measures the integrated loudness (LUFS, ITU-R BS.1770 at 48 kHz) and the\n"
    "true peak (dBTP, 4x oversampled) of each FILE.\n"
    "\n"
    "  --json      one JSON object per line: {\"path\", \"lufs\", \"true_peak\"}\n"
    "  --jobs N    measure up to N files at a time (default: one per core this\n"
    "              process may use; never more at once than there are cores,\n"
    "              and a lone file uses every core)\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Exit status: 0 when every file was measured, 1 when any was not, 2 on a\n"
    "usage error. Reasons for a missing value are written to stderr.\n";

struct Options {
  bool json = false;
  unsigned jobs = 0;
  std::vector<std::string> files;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "tavrel-measure: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::optional<unsigned> parse_jobs(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Display width of UTF-8 text: one column per code point.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

std::string pad_right(const std::string& text, std::size_t width) {
  std::size_t shown = display_width(text);
  return shown >= width ? text : text + std::string(width - shown, ' ');
}
std::string pad_left(const std::string& text, std::size_t width) {
  std::size_t shown = display_width(text);
  return shown >= width ? text : std::string(width - shown, ' ') + text;
}

std::string two_decimals(std::optional<double> value) {
  if (!value) return "\u2013";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", *value);
  return text;
}

std::string json_line(const std::string& path, const std::optional<MeasurementResult>& result) {
  nlohmann::ordered_json line;
  line["path"] = path;
  line["lufs"] = result ? nlohmann::ordered_json(result->lufs) : nlohmann::ordered_json(nullptr);
  line["true_peak"] = result && result->true_peak ? nlohmann::ordered_json(*result->true_peak)
                                                  : nlohmann::ordered_json(nullptr);
  // Paths are bytes; one that is not UTF-8 is shown with replacement marks.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class Table {
 public:
  explicit Table(const std::vector<std::string>& files) {
    path_width_ = display_width("File");
    for (const auto& file : files) path_width_ = std::max(path_width_, display_width(file));
  }
  std::string header() const {
    return pad_right("File", path_width_) + "  " + pad_left("LUFS", kNumberWidth) + "  " +
           pad_left("dBTP", kNumberWidth);
  }
  std::string row(const std::string& path, const std::optional<MeasurementResult>& result) const {
    std::optional<double> lufs = result ? std::optional<double>(result->lufs) : std::nullopt;
    std::optional<double> peak = result ? result->true_peak : std::nullopt;
    return pad_right(path, path_width_) + "  " + pad_left(two_decimals(lufs), kNumberWidth) +
           "  " + pad_left(two_decimals(peak), kNumberWidth);
  }

 private:
  static constexpr std::size_t kNumberWidth = 8;
  std::size_t path_width_;
};

int run(const Options& options) {
  tavrel::set_console_streams(stderr, stderr);
  tavrel::audio::load_audio_processor_module();
  const AudioProcessor processor;

  const std::size_t count = options.files.size();
  std::vector<std::optional<MeasurementResult>> results(count);
  std::vector<char> done(count, 0);
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};

  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      std::optional<MeasurementResult> result = processor.calculate_lufs(options.files[i]);
      std::lock_guard lock(mutex);
      results[i] = result;
      done[i] = 1;
      finished.notify_all();
    }
  };
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = tavrel::audio::usable_cores();
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);

  Table table(options.files);
  if (!options.json) std::printf("%s\n", table.header().c_str());
  bool all_measured = true;
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return done[i] != 0; });
    }
    const auto& result = results[i];
    all_measured = all_measured && result.has_value();
    std::string line = options.json ? json_line(options.files[i], result)
                                    : table.row(options.files[i], result);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  for (auto& worker : workers) worker.join();
  return all_measured ? kExitMeasured : kExitSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
      options.files.emplace_back(argument);
    } else if (argument == "--") {
      only_files = true;
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return kExitMeasured;
    } else if (argument == "--version") {
      std::printf("tavrel-measure %s\n", TAVREL_VERSION);
      return kExitMeasured;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--jobs" || argument.starts_with("--jobs=")) {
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
  if (options.files.empty()) return usage_error("no files given");
  try {
    return run(options);
  } catch (...) {
    tavrel::FailureReport report = tavrel::describe_current_failure();
    std::fprintf(stderr, "tavrel-measure: %s\n", report.message.c_str());
    return kExitSomeFailed;
  }
}
