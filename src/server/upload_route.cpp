// "/upload" and "/analyse": the multipart body is read as it arrives; the part "file" goes
// straight into its private stored file, so the body is never held in memory.
// The checks of the answer table run once the body has been read; then the
// file is measured, removed, and the values answered. A client that leaves
// ends its measurement early, and its file goes with it.
#include "server/upload_route.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_processor.hpp"
#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/client_presence.hpp"
#include "server/multipart_form.hpp"
#include "server/private_upload.hpp"
#include "server/route_table.hpp"
#include "server/service_settings.hpp"
#include "server/upload_rules.hpp"

namespace tavrel::server {

struct UploadRoute {
  audio::AudioProcessor processor;
  std::filesystem::path upload_folder;  // UPLOAD_FOLDER
};

std::shared_ptr<UploadRoute> set_up_upload_route() {
  audio::load_audio_processor_module();
  auto route = std::make_shared<UploadRoute>();
  route->upload_folder = upload_folder();
  return route;
}

const audio::AudioProcessor& measuring_processor(const UploadRoute& route) { return route.processor; }

namespace {

// What the body held, gathered while it streams in.
struct Reception {
  enum class FilePart { none, empty_name, named };

  explicit Reception(std::uint64_t limit) : body_limit(limit) {}

  // Counts body bytes; false once the body is over the limit.
  bool count(std::uint64_t bytes) {
    received += bytes;
    too_large = received > body_limit;
    return !too_large;
  }

  std::uint64_t body_limit;
  std::uint64_t received = 0;
  bool too_large = false;

  FilePart file_part = FilePart::none;
  std::string uploaded_name;
  std::unique_ptr<PrivateUpload> stored;  // removes itself when dropped
  bool storing = false;                   // the current part is the stored one
  std::exception_ptr store_failure;       // raised while storing; answered as 500
};

void on_part_header(Reception& in, const std::filesystem::path& upload_folder, const PartHead& part) {
  in.storing = false;
  // A file part carries a file name, maybe empty (a file input left empty);
  // a plain field carries none.
  if (part.name != "file" || in.file_part != Reception::FilePart::none || !part.filename) return;
  if (part.filename->empty()) {
    in.file_part = Reception::FilePart::empty_name;
    return;
  }
  in.file_part = Reception::FilePart::named;
  in.uploaded_name = *part.filename;
  if (!allowed_file(in.uploaded_name)) return;
  try {
    in.stored = std::make_unique<PrivateUpload>(upload_folder, sanitise_file_name(in.uploaded_name));
    in.storing = true;
  } catch (...) {
    in.store_failure = std::current_exception();
  }
}

void on_part_data(Reception& in, const char* data, std::size_t size) {
  if (!in.storing || in.store_failure) return;
  try {
    in.stored->write(data, size);
  } catch (...) {
    in.store_failure = std::current_exception();
    in.stored.reset();
  }
}

// Reads the whole body into `in`, counting every byte of it against the
// limit. False when it could not be read whole as a multipart form (or the
// client went away).
bool receive(const Request& req, BodyReader& body, Reception& in, const std::filesystem::path& upload_folder) {
  const std::optional<std::string> boundary = multipart_boundary(req.headers.value("Content-Type"));
  if (!boundary) {
    body.read([&](const char*, std::size_t size) { return in.count(size); });
    return false;
  }
  MultipartReader form(*boundary, {[&](const PartHead& part) {
                                     on_part_header(in, upload_folder, part);
                                     return true;
                                   },
                                   [&](const char* data, std::size_t size) {
                                     on_part_data(in, data, size);
                                     return true;
                                   }});
  // What follows the form's end (an epilogue) is read and ignored.
  const BodyReader::Outcome outcome = body.read([&](const char* data, std::size_t size) {
    if (!in.count(size)) return false;
    const MultipartReader::Status status = form.feed(data, size);
    return status == MultipartReader::Status::reading || status == MultipartReader::Status::done;
  });
  return outcome == BodyReader::Outcome::whole && form.finish() == MultipartReader::Status::done;
}

// What a route makes of the stored file.
enum class Measuring { loudness_and_peak, analysis };

void upload_file(const UploadRoute& route, std::uint64_t body_limit, Measuring measuring, const Request& req,
                 Answer& res, BodyReader& body) {
  Reception in(body_limit);
  bool read_whole = receive(req, body, in, route.upload_folder);

  // The rest of a body that was not read whole must not be taken for the
  // next request: those answers end the connection.
  if (in.too_large) {
    in.stored.reset();
    send_final_answer(res, 413, "Payload Too Large", TEXT_TYPE);
    return;
  }
  if (!read_whole) {
    send_final_answer(res, 400, error_json("No file provided"), JSON_TYPE);
    return;
  }
  if (in.file_part == Reception::FilePart::none) {
    send_answer(res, 400, error_json("No file provided"), JSON_TYPE);
    return;
  }
  if (in.file_part == Reception::FilePart::empty_name) {
    send_answer(res, 400, error_json("No file selected"), JSON_TYPE);
    return;
  }
  if (!allowed_file(in.uploaded_name)) {
    send_answer(res, 400, error_json("File type not supported"), JSON_TYPE);
    return;
  }

  try {
    if (in.store_failure) std::rethrow_exception(in.store_failure);
    in.stored->finish();
    std::string filename = in.stored->file_path().filename().string();
    // A client that has gone will read no answer: its measurement stops.
    const audio::Interruption client_left([] { return client_has_gone(); },
                                          "the client went away before its answer");
    const std::string path = in.stored->file_path().string();
    audio::Analysis analysis;
    if (measuring == Measuring::analysis) {
      analysis = route.processor.analyse(path, client_left);
    } else {
      analysis.result = route.processor.calculate_lufs(path, client_left);
    }
    const std::optional<audio::MeasurementResult>& result = analysis.result;
    in.stored.reset();
    if (!result) {
      // "/analyse" says why, naming the file as the client sent it rather
      // than where the service kept it; "/upload" keeps its fixed text.
      std::string reason = analysis.failure;
      for (std::size_t at = reason.find(path); at != std::string::npos; at = reason.find(path, at)) {
        reason.replace(at, path.size(), in.uploaded_name);
        at += in.uploaded_name.size();
      }
      send_answer(res, 400,
                  error_json(measuring == Measuring::analysis && !reason.empty()
                                 ? reason
                                 : "Failed to calculate LUFS. File may be invalid."),
                  JSON_TYPE);
      return;
    }
    send_answer(res, 200,
                measuring == Measuring::analysis ? analysed_answer(filename, *result)
                                                 : measured_answer(filename, result->lufs, result->true_peak),
                JSON_TYPE);
  } catch (...) {
    in.stored.reset();
    send_answer(res, 500, error_json("Error processing file: " + describe_current_failure().message), JSON_TYPE);
  }
}

}  // namespace

void register_upload_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                           std::size_t body_limit) {
  routes.add(routes::upload, [route, body_limit](const Request& req, Answer& res, BodyReader& body) {
    upload_file(*route, body_limit, Measuring::loudness_and_peak, req, res, body);
  });
}

void register_analyse_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                            std::size_t body_limit) {
  routes.add(routes::analyse, [route, body_limit](const Request& req, Answer& res, BodyReader& body) {
    upload_file(*route, body_limit, Measuring::analysis, req, res, body);
  });
}

}  // namespace tavrel::server
