// tavrel-tag: writes ReplayGain 2.0 (and, in Ogg Opus, R128) loudness tags
// into audio files, track by track and album by album, over whole libraries.
// Files are found under folders or read from a list, grouped into albums,
// optionally cut down to one shard of the albums for one of several
// machines, and measured on a pool of threads; an album's tags are written
// once all its tracks are measured. Results go to stdout in file order as
// each file is done; a progress bar goes to stderr when it is a terminal.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/meters/album_loudness.hpp"
#include "audio/audio_processor.hpp"
#include "audio/interruption.hpp"
#include "audio/worker_pool.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "library/album_groups.hpp"
#include "library/library_files.hpp"
#include "library/shards.hpp"
#include "tags/loudness_tags.hpp"
#include "tools/command_line.hpp"
#include "tools/escaping_stream.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::audio::Analysis;
using tavrel::library::AlbumMode;
using tavrel::tools::csv_field;
using tavrel::tools::csv_text;
using tavrel::tools::printable;
using tavrel::tools::utf8_text;
using tavrel::tools::write_line;
using tavrel::tools::write_text;

constexpr int kExitDone = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: tavrel-tag [--album | --album-by folder|tags|none] [--recursive]\n"
    "                  [--skip-tagged] [--remove-tags] [--sample-peak] [--id3v2.3]\n"
    "                  [--reference-loudness] [--files-from FILE|- [--null]]\n"
    "                  [--shard K/N] [--jobs N] [--json | --csv] [PATH...]\n"
    "Writes ReplayGain 2.0 loudness tags (reference -18 LUFS; R128 gains in Ogg\n"
    "Opus) into audio files: a file's track gain and peak, and with albums\n"
    "also the album's. Each PATH is an audio file or a folder of them.\n"
    "\n"
    "  --album            all the files are one album\n"
    "  --album-by MODE    folder: each folder is an album (the default when a\n"
    "                     folder or a file list is given); tags: files sharing\n"
    "                     ALBUMARTIST and ALBUM are an album; none: no album\n"
    "                     tags (the default for files named one by one)\n"
    "  --recursive        also the files in the folders' subfolders\n"
    "  --skip-tagged      skip files that already hold these tags (an album\n"
    "                     when all its tracks hold its album tags), so that a\n"
    "                     run that was stopped goes on where it stopped\n"
    "  --remove-tags      remove the tags this program writes, and measure\n"
    "                     nothing\n"
    "  --sample-peak      write the highest sample as the peak, not the true\n"
    "                     peak\n"
    "  --id3v2.3          write ID3v2.3 tags (MP3, WAV, AIFF), for old players\n"
    "  --reference-loudness  also write REPLAYGAIN_REFERENCE_LOUDNESS\n"
    "  --files-from FILE  also the paths listed in FILE, one per line (- for\n"
    "                     stdin); with --null, each ended by a NUL byte\n"
    "  --shard K/N        only share K of N of the albums (a file without an\n"
    "                     album counts as one): N runs with the same files\n"
    "                     and K = 1..N take every album once, never splitting\n"
    "                     one\n"
    "  --jobs N           measure up to N files at a time (default: one per\n"
    "                     core)\n"
    "  --json             one JSON object per line; --csv: a CSV table\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when every file was tagged or skipped, 1 when any failed,\n"
    "2 on a usage error, 3 when the results could not be written, 130 or 143\n"
    "when stopped by a signal (every file then holds its old tags or its new\n"
    "ones).\n";

struct Options {
  // Empty until --album or --album-by sets it; run() then picks the default from the kind of input
  // it was given, so an explicit choice can be told from none.
  std::optional<AlbumMode> album_mode;
  bool recursive = false;
  bool skip_tagged = false;
  bool remove = false;
  bool sample_peak = false;
  bool null_separated = false;
  bool json = false;
  bool csv = false;
  std::optional<std::string> files_from;
  tavrel::library::Shard shard;
  tavrel::tags::LoudnessTagOptions tag_options;
  // 0 means that --jobs was not given, and run() then takes usable_cores() instead.
  unsigned jobs = 0;
  std::vector<std::string> paths;
};

// 0 while no signal has arrived, otherwise the number of the latest one, from which run() also
// works out its exit status.
std::atomic<int> signalled{0};
// The handler does no more than store the number, since locking a mutex or notifying a condition
// variable is not allowed in a signal handler. Idle workers therefore notice a signal at their
// next wake-up, when a file in hand ends and its worker calls notify_all.
extern "C" void on_signal(int number) { signalled.store(number); }

// Returns the exit status so that main can report and leave in one statement. The message may
// quote an argument, which is why it goes through printable().
int usage_error(const std::string& message) {
  std::fprintf(stderr, "tavrel-tag: %s\n%s", printable(message).c_str(), kUsage);
  return kExitUsage;
}

// A file starts as pending and leaves that state once, which is what the reporting loop waits for.
// A silent file ends as silent only when its album gives it no values either; in an album with a
// loudness it goes on to be written. The values also index counts in run(), so a new one needs a
// larger array there.
enum class Status { pending, written, removed, skipped, silent, failed };

const char* status_name(Status status) {
  switch (status) {
    case Status::pending:
      return "pending";
    case Status::written:
      return "written";
    case Status::removed:
      return "removed";
    case Status::skipped:
      return "skipped";
    case Status::silent:
      return "silent";
    case Status::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new status is left out.
  return "failed";
}

// One file's way through the run.
struct FileState {
  std::string path;
  std::size_t group = 0;
  Status status = Status::pending;
  std::optional<double> lufs;
  std::optional<double> peak_db;  // the peak written, in dB (true or sample)
  // Set when the file is measured, or by finish_group for a silent file that takes its album's
  // values. It must be set before the file's index goes into the write queue, because the writing
  // step dereferences it unchecked.
  std::optional<tavrel::tags::LoudnessValues> values;
  bool silent = false;  // measured, with no loudness
  // Not only for failures: a written file can carry a note here, such as the reason why its album
  // tags were left out.
  std::string error;
};

struct GroupState {
  // Points into the grouping held by run(), which must outlive the group states.
  const tavrel::library::FileGroup* group = nullptr;
  std::size_t unmeasured = 0;  // members still being measured
  // Filled in by finish_group, and left empty for a group that is no album, has an unmeasured
  // track or is silent.
  std::optional<double> album_lufs;
  std::optional<double> album_peak_db;
  std::string album_problem;  // why a measured album gets no album values
};

// Turns a level in dB into an amplitude ratio, the form in which peaks are handed to the tag code:
// 0 dB gives 1.0, -20 dB gives 0.1 and +20 dB gives 10. No level stays no level.
std::optional<double> linear(std::optional<double> db) {
  if (!db) return std::nullopt;
  return std::pow(10.0, *db / 20.0);
}

// An absent value becomes an empty string, which leaves its CSV field empty; -9.5 becomes "-9.50".
// snprintf cuts off anything beyond 63 characters.
std::string number(std::optional<double> value, const char* format = "%.2f") {
  if (!value) return "";
  char text[64];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}


// The names stand in the same order as the twelve entries of the fields vector in Report::line; a
// column has to be added or moved in both places.
constexpr const char* kCsvHeader =
    "path,status,album,lufs,peak_db,peak_kind,track_gain,track_peak,album_lufs,album_gain,album_peak,error";
constexpr const char* kTableHeader = "Status        LUFS     Peak   Track dB   Album dB  File";

// Formats results in one of three layouts and prints nothing itself. It keeps references to the
// options and groups, so both must outlive it, and line() reads what the workers change, so it is
// called with run()'s mutex held.
class Report {
 public:
  Report(const Options& options, const std::vector<GroupState>& groups) : options_(options), groups_(groups) {}

  std::string header() const { return options_.csv ? kCsvHeader : options_.json ? "" : kTableHeader; }

  std::string line(const FileState& file) const {
    const GroupState& group = groups_[file.group];
    // These two flags decide which gain and peak columns are filled. A silent track in an album
    // with a loudness has album values but no track values. A file whose write failed still has
    // its values, so its row shows the measured gains next to the status "failed".
    const bool album_values = file.values && file.values->album_lufs;
    const bool track_values = file.values && file.values->track;
    const std::string track_gain =
        track_values ? tavrel::tags::replaygain_gain_text(file.values->track_lufs) : std::string();
    const std::string album_gain =
        album_values ? tavrel::tags::replaygain_gain_text(*file.values->album_lufs) : std::string();
    const char* peak_kind = options_.sample_peak ? "sample" : "true";
    if (options_.json) {
      // The ordered variant keeps the keys in the order of insertion, so each line lists them
      // alike. Values that are absent are written as null, while "error" is left out when there is
      // nothing to say.
      nlohmann::ordered_json line;
      tavrel::tools::set_json_name(line, "path", file.path);
      line["status"] = status_name(file.status);
      if (group.group->album) {
        tavrel::tools::set_json_name(line, "album", group.group->key);
      } else {
        line["album"] = nullptr;
      }
      line["lufs"] = tavrel::tools::json_level(file.lufs);
      line["peak"] = tavrel::tools::json_level(file.peak_db);
      line["peak_kind"] = peak_kind;
      line["track_gain"] = track_values ? nlohmann::ordered_json(track_gain) : nullptr;
      line["track_peak"] = track_values ? nlohmann::ordered_json(tavrel::tags::replaygain_peak_text(
                                             file.values->track_peak))
                                       : nullptr;
      line["album_lufs"] = tavrel::tools::json_level(album_values ? file.values->album_lufs : std::nullopt);
      line["album_gain"] = album_values ? nlohmann::ordered_json(album_gain) : nullptr;
      // The dereference relies on finish_group, which sets album_peak whenever it sets album_lufs.
      line["album_peak"] = album_values ? nlohmann::ordered_json(tavrel::tags::replaygain_peak_text(
                                              *file.values->album_peak))
                                        : nullptr;
      if (!file.error.empty()) line["error"] = utf8_text(file.error);
      // An indent of -1 keeps the object on one line, as one object per line requires. The replace
      // handler puts U+FFFD in place of bytes that are not UTF-8, where the default handler would
      // throw and end the run.
      return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (options_.csv) {
      // Paths, album keys and messages can hold commas or quotes and so pass through csv_field;
      // the status names and numbers are put in as they are.
      const std::vector<std::string> fields = {
          csv_field(csv_text(utf8_text(file.path))),
          status_name(file.status),
          group.group->album ? csv_field(csv_text(utf8_text(group.group->key))) : "",
          number(file.lufs),
          number(file.peak_db),
          file.peak_db ? peak_kind : "",
          track_gain,
          track_values ? tavrel::tags::replaygain_peak_text(file.values->track_peak) : "",
          number(album_values ? file.values->album_lufs : std::nullopt),
          album_gain,
          album_values ? tavrel::tags::replaygain_peak_text(*file.values->album_peak) : "",
          csv_field(utf8_text(file.error))};
      std::string line;
      for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
      return line;
    }
    char cells[128];
    // The table shows plain dB relative to -18 LUFS: a track at -23 LUFS shows 5.00 and one at
    // -9.5 LUFS shows -8.50.
    const auto gain_db = [](std::optional<double> lufs) {
      return lufs ? number(-18.0 - *lufs) : std::string("\u2013");
    };
    // The strings behind these c_str() calls are temporaries that live until the end of the full
    // expression, so they are still valid inside snprintf. The path is appended afterwards because
    // its length has no bound and cells has.
    std::snprintf(cells, sizeof cells, "%-9s %8s %8s %10s %10s  ", status_name(file.status),
                  file.lufs ? number(file.lufs).c_str() : "\u2013", file.peak_db ? number(file.peak_db).c_str() : "\u2013",
                  track_values ? gain_db(file.values->track_lufs).c_str() : "\u2013",
                  album_values ? gain_db(file.values->album_lufs).c_str() : "\u2013");
    std::string line = cells + printable(file.path);
    if (!file.error.empty()) line += " (" + printable(file.error) + ")";
    return line;
  }

 private:
  const Options& options_;
  const std::vector<GroupState>& groups_;
};

// A bar on stderr, redrawn in place, when stderr is a terminal.
class ProgressBar {
 public:
  // Decided once: without files or without a terminal, draw() does nothing, and clear() then has
  // nothing to erase.
  explicit ProgressBar(std::size_t total) : total_(total), shown_(total > 0 && isatty(STDERR_FILENO) == 1) {}
  void clear() {
    // Goes back to column 0 and erases to the end of the line, but only when a bar is there, so
    // redirected output gets no escape codes.
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
  }
  void draw(std::size_t done) {
    if (!shown_) return;
    constexpr std::size_t kWidth = 30;
    // Integer division rounds down, so the bar is full only when done equals total: 5 of 12 files
    // give 5 * 30 / 12 = 12 marks.
    const std::size_t filled = total_ ? done * kWidth / total_ : kWidth;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
                      std::to_string(done) + "/" + std::to_string(total_) + " files\x1b[K";
    std::fputs(bar.c_str(), stderr);
    // The bar ends without a line break, so it is flushed explicitly to show at once.
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  std::size_t total_;
  bool shown_;
  bool drawn_ = false;
};

int run(const Options& options) {
  using tavrel::tools::LineBreaks;
  // Console messages go through the escaping stream to stderr and traces are thrown away. If
  // either stream cannot be opened, plain stderr takes its place.
  std::FILE* diagnostics = tavrel::tools::open_escaping_stream(stderr, LineBreaks::one_line_per_flush);
  std::FILE* traces = std::fopen("/dev/null", "w");
  tavrel::set_console_streams(diagnostics ? diagnostics : stderr, traces ? traces : stderr);

  // The empty initializer leaves sa_flags at 0, so SA_RESTART is not set and a blocking call can
  // return early with EINTR when a signal comes.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  // Handed to each analyse call, so a signal can cut a measurement short. The tag functions do not
  // get it: a write or removal that has begun runs to its end.
  const tavrel::audio::Interruption stop([] { return signalled.load() != 0; }, "interrupted by a signal");

  // The files, each once, in the order found.
  std::vector<std::string> paths = options.paths;
  if (options.files_from) {
    std::FILE* list = *options.files_from == "-" ? stdin : std::fopen(options.files_from->c_str(), "rb");
    if (!list) {
      std::fprintf(stderr, "tavrel-tag: cannot open the file list %s: %s\n", printable(*options.files_from).c_str(),
                   std::strerror(errno));
      return kExitSomeFailed;
    }
    std::vector<std::string> listed = tavrel::library::read_path_list(list, options.null_separated);
    if (list != stdin) std::fclose(list);
    paths.insert(paths.end(), listed.begin(), listed.end());
  }
  const auto descent =
      options.recursive ? tavrel::library::Descent::subfolders : tavrel::library::Descent::this_folder;
  tavrel::library::FoundFiles found = tavrel::library::find_audio_files(paths, descent);
  // A path that could not be used makes the exit status 1, even when all the files that were found
  // are tagged.
  bool any_failed = !found.problems.empty();
  for (const std::string& problem : found.problems) std::fprintf(stderr, "tavrel-tag: %s\n", printable(problem).c_str());
  std::vector<std::string> files;
  {
    // A file named twice, or reached through a link as well, is done once.
    std::set<std::string> seen;
    for (std::string& file : found.files) {
      std::error_code error;
      const fs::path real = fs::canonical(file, error);
      // The canonical path serves only to spot duplicates; the path as found is kept for the
      // output. If it cannot be resolved, the path itself is compared, and the file stays in the
      // list to be reported later.
      if (seen.insert(error ? file : real.string()).second) files.push_back(std::move(file));
    }
  }
  // An explicit mode wins. Otherwise a folder or a file list means one album per folder, and files
  // named one by one get no album.
  const AlbumMode mode = options.album_mode.value_or(found.any_folder || options.files_from ? AlbumMode::folder
                                                                                              : AlbumMode::none);
  const tavrel::library::Grouping grouping = tavrel::library::group_files(files, mode);
  for (const std::string& problem : grouping.problems) {
    std::fprintf(stderr, "tavrel-tag: %s\n", printable(problem).c_str());
  }

  // This run's share: the groups of its shard.
  std::vector<GroupState> groups;
  // Filled group by group, so a group's files lie next to each other; first_of_group and
  // finish_group depend on that. The vector must not grow once the workers run, because they hold
  // references into it while the mutex is released.
  std::vector<FileState> states;
  for (const tavrel::library::FileGroup& group : grouping.groups) {
    // Only the group's key decides, so an album is taken or left as a whole.
    if (!tavrel::library::in_shard(group.key, options.shard)) continue;
    GroupState state;
    state.group = &group;
    for (std::size_t member : group.members) {
      FileState file;
      file.path = files[member];
      // The group is pushed after its files, so the current size is the index it will get.
      file.group = groups.size();
      states.push_back(std::move(file));
    }
    groups.push_back(state);
  }

  // Hidden copies of a run that was killed, in the folders of this share.
  std::set<std::string> folders;
  for (const FileState& file : states) folders.insert(fs::path(file.path).parent_path().string());
  // A bare file name has an empty parent path, which stands for the current folder.
  for (const std::string& folder : folders) tavrel::tags::remove_stale_tag_copies(folder.empty() ? "." : folder);

  // What is already done, when asked to skip it: a file without an album
  // when it holds track tags, an album when all its tracks hold album tags.
  std::vector<std::size_t> first_of_group(groups.size(), 0);
  // Runs from the back so that the last value stored for a group is its lowest index.
  for (std::size_t i = states.size(); i-- > 0;) first_of_group[states[i].group] = i;
  if (options.skip_tagged && !options.remove) {
    // One untagged or unreadable member clears its group's mark, so an album is skipped as a whole
    // or measured as a whole. Album loudness needs all the tracks, so measuring only the untagged
    // ones would give a wrong value.
    std::vector<char> complete(groups.size(), 1);
    for (FileState& file : states) {
      const tavrel::tags::LoudnessTagsRead read = tavrel::tags::read_loudness_tags(file.path);
      const bool album = groups[file.group].group->album;
      // An album's silent tracks hold its album fields only.
      if (read.failure || (album ? !read.present.album : !read.present.track)) complete[file.group] = 0;
    }
    for (FileState& file : states) {
      if (complete[file.group]) file.status = Status::skipped;
    }
  }

  tavrel::audio::load_audio_processor_module();
  // One processor serves all the workers, which call analyse on it at the same time without
  // holding the mutex.
  const tavrel::audio::AudioProcessor processor;

  // Work: measuring a file, or writing (or removing) a file's tags. Writes go
  // first, so that an album's files are done before new ones start.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::size_t> writes;
  std::deque<std::size_t> measures;
  // Files taken from a queue and not yet finished. Only when both queues are empty and this is 0
  // can no more work appear, since a measurement in hand may still add writes.
  std::size_t busy = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Skipped files enter no queue. As skipping covers whole groups, the members counted below are
    // always the full group.
    if (states[i].status != Status::pending) continue;
    (options.remove ? writes : measures).push_back(i);
    ++groups[states[i].group].unmeasured;
  }
  std::atomic<bool> output_failed{false};

  // Each file's measurement, kept until its album is whole. With the lock
  // held, once a group's last file is measured: the album's values, then
  // its files' writes.
  std::vector<std::optional<tavrel::audio::MeasurementResult>> measured(states.size());

  const auto finish_group = [&](std::size_t g) {
    GroupState& group = groups[g];
    std::vector<std::size_t> members;
    for (std::size_t i = first_of_group[g]; i < states.size() && states[i].group == g; ++i) members.push_back(i);
    if (group.group->album) {
      std::vector<const tavrel::audio::MeasurementResult*> tracks;
      std::string missing;
      for (std::size_t i : members) {
        // A silent track has no measurement but is still pending, so it is neither a track nor
        // missing here: it does not keep the others from getting album tags. A failed one does,
        // and the others are then written with their track values alone.
        if (measured[i]) {
          tracks.push_back(&*measured[i]);
        } else if (states[i].status == Status::failed) {
          missing = states[i].path;
        }
      }
      if (!missing.empty()) {
        group.album_problem = "no album tags: " + missing + " of the same album was not measured";
      } else if (!tracks.empty()) {
        const tavrel::audio::AlbumLoudness album = tavrel::audio::album_loudness(tracks);
        std::optional<double> peak;
        if (options.sample_peak) {
          for (const auto* track : tracks) {
            // The album's sample peak is the highest among its tracks: -3.0 and -1.2 dB give -1.2.
            // Tracks without one are passed over.
            if (track->sample_peak) peak = peak ? std::max(*peak, *track->sample_peak) : *track->sample_peak;
          }
        } else {
          peak = album.true_peak;
        }
        // A loudness that is not finite cannot be turned into a gain, so such an album gets no
        // values and its files carry the reason as a note.
        if (std::isfinite(album.integrated)) {
          group.album_lufs = album.integrated;
          group.album_peak_db = peak;
        } else {
          group.album_problem = "no album tags: the album is silent";
        }
      }
    }
    for (std::size_t i : members) {
      if (states[i].status != Status::pending) continue;
      if (states[i].silent) {
        // No gain of its own; the album's, when there is one.
        if (!group.album_lufs) {
          states[i].status = Status::silent;
          states[i].error = "no tags written: the file is silent";
          continue;
        }
        // The final false says that there are no track values, so the two zeros are placeholders
        // and Report leaves the track columns empty.
        states[i].values = tavrel::tags::LoudnessValues{0.0, 0.0, std::nullopt, std::nullopt, false};
        states[i].error = "silent: album tags only";
      }
      if (!states[i].values) continue;
      tavrel::tags::LoudnessValues& values = *states[i].values;
      if (group.album_lufs) {
        values.album_lufs = group.album_lufs;
        values.album_peak = linear(group.album_peak_db).value_or(0.0);
      }
      writes.push_back(i);
    }
    // The measurements are needed only for the album's values; dropping them here keeps memory
    // from growing over a whole library.
    for (std::size_t i : members) measured[i].reset();
  };

  const auto work = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      // Wakes for queued work, for a signal, or when nothing is in hand. Without the last
      // condition, idle workers would sleep forever after the final file.
      changed.wait(lock, [&] { return !writes.empty() || !measures.empty() || busy == 0 || signalled.load(); });
      if (signalled.load() || output_failed.load()) {
        // Nothing new is begun; files in hand finish.
        for (std::size_t i : writes) states[i].status = Status::failed, states[i].error = "interrupted";
        for (std::size_t i : measures) states[i].status = Status::failed, states[i].error = "interrupted";
        writes.clear();
        measures.clear();
        changed.notify_all();
        if (busy == 0) return;
        // Files in hand may still finish and even queue writes for their album. The worker that
        // queued them comes back through this branch and clears them, so the others only need to
        // wait.
        changed.wait(lock, [&] { return busy == 0; });
        return;
      }
      if (writes.empty() && measures.empty()) {
        if (busy == 0) return;
        continue;
      }
      const bool writing = !writes.empty();
      const std::size_t i = writing ? writes.front() : measures.front();
      (writing ? writes : measures).pop_front();
      // Counted before the mutex is released, so nobody sees empty queues and busy at 0 while this
      // file is under way.
      ++busy;
      // With the mutex released, only the path and values are read through this reference. The
      // index has left its queue, so no other worker touches them; status and error are set after
      // locking again.
      FileState& file = states[i];
      lock.unlock();
      if (writing) {
        std::optional<tavrel::tags::LoudnessTagFailure> failure;
        std::error_code error;
        // A link is followed first, so the tag functions work on the file itself and not on the
        // link. If that fails, the path is passed on as given.
        const fs::path target = fs::canonical(file.path, error);
        if (options.remove) {
          failure = tavrel::tags::remove_loudness_tags(error ? fs::path(file.path) : target, options.tag_options);
        } else {
          failure =
              tavrel::tags::write_loudness_tags(error ? fs::path(file.path) : target, *file.values, options.tag_options);
        }
        lock.lock();
        if (failure) {
          file.status = Status::failed;
          file.error = failure->message;
        } else {
          file.status = options.remove ? Status::removed : Status::written;
          if (!groups[file.group].album_problem.empty()) {
            file.error = groups[file.group].album_problem;
          }
          if (options.remove) file.error.clear();
        }
      } else {
        // The slow part runs without the mutex. The channels' peaks are asked for only when the
        // true peak is to be written.
        Analysis analysis = processor.analyse(file.path, stop, {.profile = true, .every_channel_peak = !options.sample_peak});
        lock.lock();
        if (analysis.result) {
          const tavrel::audio::MeasurementResult& r = *analysis.result;
          file.lufs = r.lufs;
          file.peak_db = options.sample_peak ? r.sample_peak : tavrel::audio::highest_true_peak(r);
          file.values = tavrel::tags::LoudnessValues{r.lufs, linear(file.peak_db).value_or(0.0), std::nullopt,
                                                     std::nullopt};
          // r refers to the value moved from here, so everything taken from it has to come before
          // this line.
          measured[i] = std::move(analysis.result);
        } else if (analysis.silent) {
          // No loudness, so no gain of its own and no part in its album's loudness.
          file.silent = true;
        } else {
          file.status = Status::failed;
          file.error = analysis.failure;
        }
        // Failed and silent files count down too, so a group is finished whatever became of its
        // members. The worker that brings the count to 0 does it, with the mutex still held.
        if (--groups[file.group].unmeasured == 0) finish_group(file.group);
      }
      // The mutex has been held since the result was stored, so any writes that finish_group added
      // are visible before busy can be seen at 0.
      --busy;
      changed.notify_all();
    }
  };

  unsigned jobs = options.jobs ? options.jobs : tavrel::audio::usable_cores();
  // No more threads than files, and at least one. The inner max keeps the upper bound from falling
  // below the lower one, which std::clamp does not allow; with no files a single worker starts and
  // returns at once.
  jobs = static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(states.size(), 1)));
  std::vector<std::thread> workers;
  // Each thread gets a copy of the lambda, but its captures are references, so all share run()'s
  // queues and states and must be joined before run() returns.
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);

  // Results in file order, each as soon as it and those before it are done.
  Report report(options, groups);
  ProgressBar bar(states.size());
  int write_error = 0;
  if (!options.json) write_error = write_line(stdout, report.header());
  std::size_t counts[6] = {};
  {
    std::unique_lock lock(mutex);
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Shows how many results have been reported, not how many files are done: files finished out
      // of order count once those before them are through.
      bar.draw(i);
      changed.wait(lock, [&] {
        return states[i].status != Status::pending || (writes.empty() && measures.empty() && busy == 0);
      });
      // After a stop, a measured file whose album was never completed is in no queue and still
      // pending. With nothing queued or in hand its status can no longer change, so it is settled
      // here.
      if (states[i].status == Status::pending) {
        states[i].status = Status::failed;
        states[i].error = "interrupted";
      }
      ++counts[static_cast<int>(states[i].status)];
      if (states[i].status == Status::failed) any_failed = true;
      if (write_error == 0) {
        const std::string text = report.line(states[i]);
        // The line is already built, so the workers can go on while a slow reader holds up the
        // output.
        lock.unlock();
        bar.clear();
        write_error = write_line(stdout, text);
        lock.lock();
        if (write_error != 0) {
          // Makes the workers drop what is queued. This loop still runs to the end without
          // printing, so that the files in hand can finish before the join.
          output_failed = true;
          changed.notify_all();
        }
      }
    }
  }
  bar.clear();
  for (auto& worker : workers) worker.join();
  if (write_error != 0) return tavrel::tools::report_output_failure("tavrel-tag", "the results", write_error);

  char summary[256];
  std::snprintf(summary, sizeof summary, "%zu files: %zu %s, %zu skipped (already tagged), %zu silent, %zu failed",
                states.size(), counts[static_cast<int>(options.remove ? Status::removed : Status::written)],
                options.remove ? "removed" : "written", counts[static_cast<int>(Status::skipped)],
                counts[static_cast<int>(Status::silent)], counts[static_cast<int>(Status::failed)]);
  // With JSON or CSV the summary goes to stderr, so that stdout holds nothing but records.
  if (options.json || options.csv) {
    std::fprintf(stderr, "tavrel-tag: %s\n", summary);
  } else if (int error = write_line(stdout, summary)) {
    return tavrel::tools::report_output_failure("tavrel-tag", "the results", error);
  }
  // The shell's convention for a run ended by a signal: SIGINT (2) gives 130 and SIGTERM (15)
  // gives 143. It takes precedence over failed files, as a stop marks the remaining files as
  // failed too.
  if (const int number = signalled.load()) return 128 + number;
  return any_failed ? kExitSomeFailed : kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  tavrel::tools::keep_standard_descriptors();
  tavrel::tools::ignore_broken_pipes();
  Options options;
  bool only_paths = false;
  // Kept apart from album_mode until all arguments are read, so that a clash with --album-by is
  // found in either order.
  bool album_all = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    bool missing = false;
    // An empty argument and a lone "-" count as paths, as does everything after "--".
    if (only_paths || argument.empty() || argument[0] != '-' || argument == "-") {
      options.paths.emplace_back(argument);
    } else if (argument == "--") {
      only_paths = true;
    } else if (argument == "--help" || argument == "-h") {
      // Acts at once: arguments after it are not looked at, and the checks after the loop do not
      // run.
      if (int error = write_text(stdout, kUsage)) return tavrel::tools::report_output_failure("tavrel-tag", "the help", error);
      return kExitDone;
    } else if (argument == "--version") {
      if (int error = write_line(stdout, std::string("tavrel-tag ") + TAVREL_VERSION)) {
        return tavrel::tools::report_output_failure("tavrel-tag", "the version", error);
      }
      return kExitDone;
    } else if (argument == "--album") {
      album_all = true;
    } else if (argument == "--recursive" || argument == "-r") {
      options.recursive = true;
    } else if (argument == "--skip-tagged") {
      options.skip_tagged = true;
    } else if (argument == "--remove-tags") {
      options.remove = true;
    } else if (argument == "--sample-peak") {
      options.sample_peak = true;
    } else if (argument == "--id3v2.3") {
      options.tag_options.id3v2 = tavrel::tags::Id3v2Version::v3;
    } else if (argument == "--reference-loudness") {
      options.tag_options.reference_loudness = true;
    } else if (argument == "--null") {
      options.null_separated = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--csv") {
      options.csv = true;
    } else if (auto value = tavrel::tools::option_value("--album-by", argc, argv, i, missing); value || missing) {
      // Must come first, because value is empty when the argument is missing.
      if (missing) return usage_error("--album-by needs folder, tags or none");
      const auto mode = tavrel::library::parse_album_mode(*value);
      // Taking all the files as one album is left to --album, so that mode is turned down here
      // even if the parser knows it.
      if (!mode || *mode == AlbumMode::all) {
        return usage_error("--album-by needs folder, tags or none, not '" + std::string(*value) + "'");
      }
      options.album_mode = *mode;
    } else if (auto value = tavrel::tools::option_value("--files-from", argc, argv, i, missing); value || missing) {
      if (missing) return usage_error("--files-from needs a file, or - for stdin");
      options.files_from = std::string(*value);
    } else if (auto value = tavrel::tools::option_value("--shard", argc, argv, i, missing); value || missing) {
      // A missing value and a malformed one both end as nullopt and share one message; value is
      // not dereferenced when it is missing.
      const auto shard = missing ? std::nullopt : tavrel::library::parse_shard(*value);
      if (!shard) return usage_error("--shard needs K/N with 1 <= K <= N, as in --shard 2/4");
      options.shard = *shard;
    } else if (auto value = tavrel::tools::option_value("--jobs", argc, argv, i, missing); value || missing) {
      const auto jobs = missing ? std::nullopt : tavrel::tools::parse_jobs(*value);
      if (!jobs) return usage_error("--jobs needs a whole number of at least 1");
      options.jobs = *jobs;
    } else {
      return usage_error("unknown option '" + std::string(argument) + "'");
    }
  }
  if (album_all) {
    if (options.album_mode) return usage_error("--album and --album-by cannot be combined");
    options.album_mode = AlbumMode::all;
  }
  // Only the absence of any source is an error: a file list that turns out to be empty still runs
  // and reports 0 files.
  if (options.paths.empty() && !options.files_from) return usage_error("no files given");
  if (options.json && options.csv) return usage_error("--json and --csv cannot be combined");
  if (options.null_separated && !options.files_from) return usage_error("--null goes with --files-from");
  try {
    return run(options);
  } catch (...) {
    const tavrel::FailureReport report = tavrel::describe_current_failure();
    std::fprintf(stderr, "tavrel-tag: %s\n", printable(report.message).c_str());
    return kExitSomeFailed;
  }
}
