// "/export" and "/export-progress": a normalised copy of a file known by its
// path, written, measured again and named (render_copy), while the page
// watches how far it is.

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_processor.hpp"
#include "base/failure.hpp"
#include "render/partial_copy.hpp"
#include "render/render_copy.hpp"
#include "server/answers.hpp"
#include "server/client_presence.hpp"
#include "server/export_progress.hpp"
#include "server/known_files.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"
#include "server/small_body.hpp"
#include "server/upload_route.hpp"

namespace tavrel::server {
namespace {

using Json = nlohmann::ordered_json;

// An export's request is a small JSON object: anything larger is not one.
constexpr std::size_t kRequestLimit = 64 * 1024;
// Hidden copies left by a killed export are removed once this old.
constexpr std::chrono::minutes kStaleCopyAge{10};

const char* const kNotKnown =
    "Tavrel writes copies only of files it knows by their path: open the file with Tavrel or drop it on "
    "the Tavrel window, then export it.";

// What read_request returns once every field has passed its checks, so answer_export tests again
// only what depends on the known files, the disk or the exports under way.
struct ExportRequest {
  std::string path;
  std::filesystem::path folder;
  render::RenderOptions options;
  std::string progress_id;  // empty: no progress is reported
};

// Reads the request's fields, or says what is wrong with them.
std::optional<ExportRequest> read_request(const std::string& body, std::string& problem) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so it
  // gets the 400 of a bad request and not the 500 of the route's catch.
  const Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    problem = "The export request is not a JSON object.";
    return std::nullopt;
  }
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // Integers and fractions both count, so -14 and -14.0 read alike, while the string "-14" is
  // treated as if the field were absent.
  auto number = [&](const char* name) -> std::optional<double> {
    auto found = json.find(name);
    if (found == json.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
  };
  // Only a JSON true counts: a missing field, null, 1 or "true" all read as false, so replacing
  // and limiting must be asked for explicitly.
  auto flag = [&](const char* name) {
    auto found = json.find(name);
    return found != json.end() && found->is_boolean() && found->get<bool>();
  };

  ExportRequest request;
  const std::optional<std::string> path = text("path");
  if (!path || path->empty()) {
    problem = "The export request names no file.";
    return std::nullopt;
  }
  request.path = *path;
  const std::optional<std::string> folder = text("folder");
  // Only the leading slash is checked here: "Exports" is refused and "/home/you/Exports" passes. A
  // relative path would be resolved against the service's working directory. Whether the folder
  // exists is asked later, in answer_export.
  if (!folder || folder->empty() || folder->front() != '/') {
    problem = "Choose the folder for the copies as a full path, such as /home/you/Exports.";
    return std::nullopt;
  }
  request.folder = *folder;
  const std::optional<double> target = number("target");
  // The test for presence comes first because the comparisons dereference the optional. Both ends
  // belong to the range: -70 and 0 pass, 0.5 is refused.
  if (!target || *target < -70.0 || *target > 0.0) {
    problem = "The target must be a loudness between -70 and 0 LUFS.";
    return std::nullopt;
  }
  const std::optional<double> ceiling = number("ceiling");
  if (!ceiling || *ceiling < -30.0 || *ceiling > 0.0) {
    problem = "The ceiling must be a true peak between -30 and 0 dBTP.";
    return std::nullopt;
  }
  request.options.target_lufs = *target;
  request.options.ceiling_dbtp = *ceiling;
  request.options.limit = flag("limit");
  request.options.replace_existing = flag("replace");
  // A missing format, or one that is not a string, means "same"; only an unknown string is
  // refused.
  const std::string format = text("format").value_or("same");
  if (format == "same") {
    request.options.format = render::OutputFormat::same;
  } else if (format == "flac") {
    request.options.format = render::OutputFormat::flac;
  } else if (format == "wav") {
    request.options.format = render::OutputFormat::wav;
  } else {
    problem = "The copies' format must be \"same\", \"flac\" or \"wav\".";
    return std::nullopt;
  }
  // A track of an album gets the album's gain: the page gated the album's
  // blocks and sends the album's loudness and highest true peak.
  if (auto album = json.find("album"); album != json.end() && !album->is_null()) {
    // For an album that is not an object, the end iterator stands for a missing field. With
    // "album": 5, lufs_ok is therefore false and the request is refused before either iterator is
    // dereferenced.
    const auto lufs = album->is_object() ? album->find("lufs") : album->end();
    const auto peak = album->is_object() ? album->find("peak") : album->end();
    // The type is tested before get, which would throw on a string. Unlike the target, an album's
    // loudness may lie above 0, up to 10.
    const bool lufs_ok = lufs != album->end() && lufs->is_number() && std::isfinite(lufs->get<double>()) &&
                         lufs->get<double>() >= -70.0 && lufs->get<double>() <= 10.0;
    // The peak may be absent or null, but a value of another type is refused rather than ignored.
    const bool peak_ok = peak == album->end() || peak->is_null() ||
                         (peak->is_number() && std::isfinite(peak->get<double>()));
    if (!lufs_ok || !peak_ok) {
      problem = "The album must be {\"lufs\": its loudness (-70 to 10 LUFS), \"peak\": its true peak in dBTP or null}.";
      return std::nullopt;
    }
    // For {"lufs": -9.5, "peak": null} this gives a loudness of -9.5 and no peak; a missing peak
    // stays empty instead of becoming 0, which would be a real level.
    render::AlbumLevels levels{lufs->get<double>(), std::nullopt};
    if (peak != album->end() && peak->is_number()) levels.peak_dbtp = peak->get<double>();
    request.options.album = levels;
  }
  // No id, or one that is not a string, leaves this empty and turns reporting off; the export
  // itself still runs.
  request.progress_id = text("progress").value_or("");
  if (!request.progress_id.empty() && !ExportProgress::valid_id(request.progress_id)) {
    problem = "The export's progress id must be 1 to 64 letters, digits, '-' or '_'.";
    return std::nullopt;
  }
  return request;
}

// An absent value becomes null, so the page can tell "not measured" from a level of 0.
Json level(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// A channel without a peak keeps its place as null, so positions still match the channels: peaks
// of -1.2 and none give [-1.2, null].
Json levels(const std::optional<render::LevelReport>& report) {
  if (!report) return nullptr;
  Json channels = Json::array();
  for (const auto& peak : report->channel_true_peaks) channels.push_back(level(peak));
  return Json{{"lufs", report->lufs},
              {"true_peak", level(report->true_peak)},
              {"channel_true_peaks", std::move(channels)},
              {"loudness_range", level(report->loudness_range)}};
}

// These words are part of the answer's format, so renaming an enumerator must not change them. The
// switch has no default, which lets a compiler warn when a new kind lacks a case.
const char* failure_kind(render::RenderFailureKind kind) {
  switch (kind) {
    case render::RenderFailureKind::unsupported: return "unsupported";
    case render::RenderFailureKind::not_measured: return "not_measured";
    case render::RenderFailureKind::exists: return "exists";
    case render::RenderFailureKind::failed: return "failed";
    case render::RenderFailureKind::interrupted: return "interrupted";
    case render::RenderFailureKind::missed_plan: return "missed_plan";
  }
  return "failed";
}

// The answer: what was planned, what was written and measured, and where.
std::string result_json(const render::RenderResult& result) {
  Json answer;
  answer["source"] = result.source;
  answer["output"] = result.output.empty() ? Json(nullptr) : Json(result.output.string());
  answer["before"] = levels(result.before);
  if (result.plan) {
    answer["plan"] = Json{{"gain", result.plan->gain_db},
                          {"planned_lufs", result.plan->planned_lufs},
                          {"ceiling_limited", result.plan->ceiling_limited},
                          {"limited", result.plan->limited}};
  } else {
    answer["plan"] = nullptr;
  }
  answer["after"] = levels(result.after);
  if (result.limiter) {
    answer["limiter"] = Json{{"largest_reduction", result.limiter->largest_reduction_db},
                             {"gain", result.limiter->gain_db},
                             {"passes", result.limiter->passes}};
  } else {
    answer["limiter"] = nullptr;
  }
  answer["reencoded_with"] = result.reencoded_with.empty() ? Json(nullptr) : Json(result.reencoded_with);
  answer["dithered"] = result.dithered;
  answer["notes"] = result.notes;
  // These two fields exist only when the render failed; the page tells failure by their presence,
  // since the status is 200 either way.
  if (result.failure) {
    answer["failure"] = failure_kind(result.failure->kind);
    answer["error"] = result.failure->message;
  }
  // Paths on Linux need not be valid UTF-8, and a strict dump would throw on such a name. With
  // replace, the bad bytes become replacement characters and the result of a finished export still
  // reaches the page.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Gives the stage words that the progress route reports; "measuring" is also the stage
// ExportProgress::start sets before the first report.
const char* stage_name(render::RenderStage stage) {
  switch (stage) {
    case render::RenderStage::measuring_source: return "measuring";
    case render::RenderStage::writing: return "writing";
    case render::RenderStage::measuring_copy: return "checking";
  }
  return "measuring";
}

// Ends the progress entry of an export however it ends.
class ProgressEntry {
 public:
  // Construct this only after start has accepted the id: otherwise the destructor of a refused
  // duplicate would erase the entry of the export that holds it. The ExportProgress must outlive
  // this object.
  ProgressEntry(ExportProgress& progress, std::string id) : progress_(progress), id_(std::move(id)) {}
  ~ProgressEntry() {
    // An empty id was never started, so there is nothing to end.
    if (!id_.empty()) progress_.end(id_);
  }
  ProgressEntry(const ProgressEntry&) = delete;
  ProgressEntry& operator=(const ProgressEntry&) = delete;

 private:
  ExportProgress& progress_;
  std::string id_;
};

void answer_export(const Request&, Answer& res, BodyReader& body, const audio::AudioProcessor& processor,
                   const KnownFiles& known, ExportProgress& progress) {
  // The reader is given the answer and the message for an oversized body, so when no text comes
  // back nothing more is sent here.
  const std::optional<std::string> text = read_small_body(body, res, kRequestLimit, "The export request is too large.");
  if (!text) return;

  std::string problem;
  const std::optional<ExportRequest> request = read_request(*text, problem);
  if (!request) {
    send_answer(res, 400, error_json(problem), JSON_TYPE);
    return;
  }
  // The path comes from the request body, so it must be among the known files before the render
  // gets it.
  if (!known.contains(request->path)) {
    send_answer(res, 400, error_json(kNotKnown), JSON_TYPE);
    return;
  }
  std::error_code error;
  // The overload with an error code does not throw: a folder that cannot be examined is answered
  // like one that is missing.
  if (!std::filesystem::is_directory(request->folder, error)) {
    send_answer(res, 400, error_json("The folder " + request->folder.string() + " does not exist."), JSON_TYPE);
    return;
  }
  // The id is claimed after the other checks, so a request refused by them never holds it. From
  // here on every way out must end the entry.
  if (!request->progress_id.empty() && !progress.start(request->progress_id)) {
    send_answer(res, 409, error_json("An export with this progress id is under way."), JSON_TYPE);
    return;
  }
  // Declared before the render, so it is destroyed after the answer has been sent, or while an
  // exception unwinds to the route's catch.
  const ProgressEntry entry(progress, request->progress_id);

  // Copies a killed export left behind go before new ones are written.
  std::vector<std::string> problems;
  const std::vector<std::filesystem::path> removed =
      render::remove_stale_partial_copies(request->folder, kStaleCopyAge, problems);

  // A client that has gone will read no answer: its copy stops, and nothing
  // of it is left.
  const audio::Interruption client_left([] { return client_has_gone(); },
                                        "the page went away before the copy was finished");
  render::RenderProgress report;
  if (!request->progress_id.empty()) {
    // The callback keeps its own copy of the id and overwrites the entry at each report. Without
    // an id it stays empty.
    report = [&progress, id = request->progress_id](render::RenderStage stage, double fraction) {
      progress.update(id, ExportStep{stage_name(stage), fraction});
    };
  }
  render::RenderResult result =
      render::render_copy(request->options, request->path, request->folder, processor, client_left, report);
  // The clean-up ran before the render, but its outcome can only be noted now that there is a
  // result to carry it.
  for (const std::filesystem::path& path : removed) {
    result.notes.push_back("removed the unfinished copy " + path.string() + ", left by an export that was ended");
  }
  for (const std::string& problem : problems) result.notes.push_back(problem);
  // A failed render is also answered 200, with its kind and message in the body; 4xx is kept for
  // requests refused before any work began.
  send_answer(res, 200, result_json(result), JSON_TYPE);
}

}  // namespace

// The handlers capture the shared pointers by value, which keeps these objects alive as long as
// the routes. All three must be non-null, since the handlers dereference them unchecked.
void register_export_routes(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                            std::shared_ptr<const KnownFiles> known, std::shared_ptr<ExportProgress> progress) {
  routes.add(routes::export_copy, [route, known, progress](const Request& req, Answer& res, BodyReader& body) {
    try {
      // The processor is obtained inside the try, for each request, so a failure to get one is
      // answered as JSON too.
      answer_export(req, res, body, measuring_processor(*route), *known, *progress);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
  routes.add(routes::export_progress, [progress](const Request& req, Answer& res) {
    try {
      const std::optional<ExportStep> step = progress->step(req.param("id"));
      // An id that has not started yet and one that has already ended look the same here, so a 404
      // says nothing about whether the export succeeded.
      if (!step) {
        send_answer(res, 404, error_json("No export under way has this id."), JSON_TYPE);
        return;
      }
      const Json answer{{"stage", step->stage}, {"fraction", step->fraction}};
      // A plain dump is enough: the stage is one of the fixed ASCII words above, never text from a
      // request.
      send_answer(res, 200, answer.dump(), JSON_TYPE);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
