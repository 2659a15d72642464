// "/opened-files" and "/load-local-file": the audio files the application was
// opened with, and the bytes of a local file as base64 inside JSON.
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/base64.hpp"
#include "server/local_file.hpp"
#include "server/routes.hpp"

namespace tavrel::server {
namespace {

// Bytes read and encoded at a time: a multiple of 3, so that the pieces'
// base64 joins into the whole file's, and small enough to stay in cache
// between the read and the encoding.
constexpr std::size_t READ_PIECE = 3 * 128 * 1024;

// The answer {"filename", "content", "path", "size"} written straight into
// one buffer: the file is read piece by piece and each piece encoded in
// place, so neither the file's bytes nor its base64 are ever held twice.
AnswerBuffer file_answer(const std::string& path) {
  InputFile file(path);
  std::string head = "{\"filename\":" + json_string(path.substr(path.rfind('/') + 1)) +
                     ",\"content\":\"";
  std::string path_member = "\",\"path\":" + json_string(path) + ",\"size\":";

  AnswerBuffer answer;
  answer.reserve(head.size() + base64_length(file.size_hint()) + path_member.size() + 24);
  answer.append(head);
  auto piece = std::make_unique_for_overwrite<unsigned char[]>(READ_PIECE);
  for (;;) {
    std::size_t n = file.read_full(reinterpret_cast<char*>(piece.get()), READ_PIECE);
    if (n > 0) base64_encode(piece.get(), n, answer.extend(base64_length(n)));
    if (n < READ_PIECE) break;
  }
  file.close();

  answer.append(path_member);
  answer.append(std::to_string(file_size(path)));
  answer.append("}");
  return answer;
}

}  // namespace

void register_opened_files_routes(httplib::Server& server, std::vector<std::string> opened_files) {
  server.Get("/opened-files", [files = std::move(opened_files)](const httplib::Request&,
                                                                 httplib::Response& res) {
    try {
      nlohmann::json answer = {{"files", files}};
      send_answer(res, 200, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  JSON_TYPE);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });

  server.Get("/load-local-file", [](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    if (path.empty() || !is_regular_file(path)) {
      send_answer(res, 404, error_json("File not found"), JSON_TYPE);
      return;
    }
    try {
      send_answer(res, 200, file_answer(path), JSON_TYPE);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
