// "/write-tags": loudness tags (ReplayGain, R128 in Opus) written into files
// known by their path, each measured first as "/measure-local-file" measures
// it; with "album", the files are one album, gated together.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/meters/album_loudness.hpp"
#include "audio/audio_processor.hpp"
#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/client_presence.hpp"
#include "server/known_files.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"
#include "server/small_body.hpp"
#include "server/upload_route.hpp"
#include "tags/loudness_tags.hpp"

namespace tavrel::server {
namespace {

using Json = nlohmann::ordered_json;

// The request is a small JSON object: anything larger is not one.
constexpr std::size_t kRequestLimit = 256 * 1024;

const char* const kNotKnown =
    "Tavrel writes tags only into files it knows by their path: open the file with Tavrel or drop it on the "
    "Tavrel window, then write its tags.";

// As read_request returns it, paths holds at least one entry and no empty string. Order and
// duplicates are kept, so a path named twice is measured twice and counts twice in an album.
struct TagRequest {
  std::vector<std::string> paths;
  bool album = false;
};

// Returns nothing on the first rule broken and puts the sentence for the client in problem, which
// stays untouched on success.
std::optional<TagRequest> read_request(const std::string& body, std::string& problem) {
  // With exceptions turned off, text that is not JSON, an empty body included, comes back as a
  // discarded value.
  const Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    problem = "The request to write tags is not a JSON object.";
    return std::nullopt;
  }
  TagRequest request;
  const auto paths = json.find("paths");
  if (paths == json.end() || !paths->is_array() || paths->empty()) {
    problem = "The request to write tags names no file.";
    return std::nullopt;
  }
  for (const Json& path : *paths) {
    if (!path.is_string() || path.get<std::string>().empty()) {
      problem = "Each file must be named by its path.";
      return std::nullopt;
    }
    request.paths.push_back(path.get<std::string>());
  }
  // A missing "album" means false; null or a number is refused rather than converted.
  if (const auto album = json.find("album"); album != json.end()) {
    if (!album->is_boolean()) {
      problem = "\"album\" must be true or false.";
      return std::nullopt;
    }
    request.album = album->get<bool>();
  }
  return request;
}

// dBTP to a linear peak (1.0 = full scale).
double linear(double dbtp) { return std::pow(10.0, dbtp / 20.0); }

const char* failure_kind(tags::LoudnessTagFailureKind kind) {
  switch (kind) {
    case tags::LoudnessTagFailureKind::unsupported: return "unsupported";
    case tags::LoudnessTagFailureKind::not_found: return "not_found";
    case tags::LoudnessTagFailureKind::refused: return "refused";
    case tags::LoudnessTagFailureKind::unreadable: return "unreadable";
    case tags::LoudnessTagFailureKind::not_written: return "not_written";
  }
  // Reached only by a value outside the enumerators above.
  return "not_written";
}

// One file's measurement, or why it has none.
struct Measured {
  std::string path;
  // Three cases are told apart below: a result; no result but silent, which does not spoil an
  // album; and no result for another reason, which does.
  audio::Analysis analysis;
};

// Works in strict stages: read and check the request, measure every file, work out the album, then
// write file by file. A problem in the first stage refuses the whole request with nothing
// measured; from the writing on, a reported failure belongs to its own file and the answer is
// still 200.
void answer_write_tags(Answer& res, BodyReader& body, const audio::AudioProcessor& processor,
                       const KnownFiles& known) {
  // Nothing is sent here when there is no text: read_small_body was given res and the refusal's
  // wording.
  const std::optional<std::string> text = read_small_body(body, res, kRequestLimit, "The request to write tags is too large.");
  if (!text) return;

  std::string problem;
  const std::optional<TagRequest> request = read_request(*text, problem);
  if (!request) {
    send_answer(res, 400, error_json(problem), JSON_TYPE);
    return;
  }
  // One unknown path refuses the request, even when the others are known.
  for (const std::string& path : request->paths) {
    if (!known.contains(path)) {
      send_answer(res, 400, error_json(std::string(kNotKnown) + " Not known: " + path), JSON_TYPE);
      return;
    }
  }

  // Every file is measured before any is written, since an album's tags
  // need all of its tracks. A client that has gone stops the measuring, and
  // nothing is written.
  const audio::Interruption client_left([] { return client_has_gone(); },
                                        "the client went away before its answer");
  std::vector<Measured> measured;
  measured.reserve(request->paths.size());
  for (const std::string& path : request->paths) {
    measured.push_back({path, processor.analyse(path, client_left)});
    // Asked after each file, because a measurement cut short could otherwise pass for a file that
    // failed. The last check falls after the last file: once writing begins, a client that leaves
    // no longer stops it.
    if (client_left.requested()) return;
  }

  // An album's figures need every track that has a loudness: when one could
  // not be measured, the album gets none rather than a wrong one.
  std::optional<audio::AlbumLoudness> album;
  std::string album_error;
  if (request->album) {
    std::vector<const audio::MeasurementResult*> tracks;
    std::size_t unmeasured = 0;
    for (const Measured& m : measured) {
      if (m.analysis.result) {
        // Points into measured, which must not grow or shrink while tracks is in use.
        tracks.push_back(&*m.analysis.result);
      } else if (!m.analysis.silent) {
        // Of three tracks with one silent and one unreadable, this counts 1, and the album is
        // given up; with the silent one alone it stays 0, and the other two make the album.
        ++unmeasured;
      }
    }
    if (unmeasured > 0) {
      album_error = "no album tags: " + std::to_string(unmeasured) +
                    (unmeasured == 1 ? " file of the album could not be measured"
                                     : " files of the album could not be measured");
    } else {
      // When all tracks are silent the list is empty. A loudness that is not finite cannot become
      // a gain, so the album is dropped, and its silent tracks are then reported as errors below.
      album = audio::album_loudness(tracks);
      if (!std::isfinite(album->integrated)) {
        album.reset();
        album_error = "no album tags: the album is silent";
      }
    }
  }

  Json files = Json::array();
  for (const Measured& m : measured) {
    Json file{{"path", m.path}, {"ok", false}};
    // A silent track has no loudness of its own: in an album it gets the
    // album's fields only, alone it gets nothing.
    const bool silent_track = !m.analysis.result && m.analysis.silent && album;
    // Also takes a silent file when there is no album, since no field could be written for it.
    if (!m.analysis.result && !silent_track) {
      file["error"] = m.analysis.failure.empty() ? "the file could not be measured" : m.analysis.failure;
      files.push_back(std::move(file));
      continue;
    }
    tags::LoudnessValues values{0.0, 0.0, std::nullopt, std::nullopt};
    if (m.analysis.result) {
      const std::optional<double> peak = audio::highest_true_peak(*m.analysis.result);
      values.track_lufs = m.analysis.result->lufs;
      // The meter's peak is in dBTP and the tag's is linear: -20 dBTP becomes 0.1. No peak at all
      // becomes 0.0.
      values.track_peak = peak ? linear(*peak) : 0.0;
    } else {
      // The zeros in track_lufs and track_peak are then no measurement. This flag says so, and
      // below it selects "silent" in place of the track's gain and peak.
      values.track = false;
    }
    if (album) {
      values.album_lufs = album->integrated;
      values.album_peak = album->true_peak ? linear(*album->true_peak) : 0.0;
    }
    // A failure is kept and the loop goes on, so files already written stay written. The gain and
    // peak texts are reported either way; "ok" tells whether they reached the file.
    const std::optional<tags::LoudnessTagFailure> failure = tags::write_loudness_tags(m.path, values);
    if (values.track) {
      file["track_gain"] = tags::replaygain_gain_text(values.track_lufs);
      file["track_peak"] = tags::replaygain_peak_text(values.track_peak);
    } else {
      file["silent"] = true;
    }
    if (album) {
      // Both optionals were filled under this same condition above.
      file["album_gain"] = tags::replaygain_gain_text(*values.album_lufs);
      file["album_peak"] = tags::replaygain_peak_text(*values.album_peak);
    }
    if (failure) {
      file["failure"] = failure_kind(failure->kind);
      file["error"] = failure->message;
    } else {
      file["ok"] = true;
    }
    files.push_back(std::move(file));
  }

  Json answer{{"files", std::move(files)}};
  if (album) {
    // These are the meter's own figures, unrounded, with the peak in dBTP and not linear as in the
    // tags.
    answer["album"] = Json{{"lufs", album->integrated},
                           {"peak", album->true_peak ? Json(*album->true_peak) : Json(nullptr)}};
  } else {
    // Null without "album_error" means that no album was asked for.
    answer["album"] = nullptr;
    if (!album_error.empty()) answer["album_error"] = album_error;
  }
  // A failure text may hold bytes that are not UTF-8. Replacing them keeps dump() from throwing,
  // which would answer 500 after the tags have been written.
  send_answer(res, 200, answer.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

}  // namespace

void register_write_tags_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                               std::shared_ptr<const KnownFiles> known) {
  // The handler holds its own shared pointers, so the processor and the known files live as long
  // as it does.
  routes.add(routes::write_tags, [route, known](const Request&, Answer& res, BodyReader& body) {
    try {
      answer_write_tags(res, body, measuring_processor(*route), *known);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
