// "/stream-local-file": a local file's bytes as they are, read from disk
// piece by piece while they are sent, whole or one byte range at a time, so
// that a media element can play and seek a file of any size while the
// service holds one piece of it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/decoding/audio_formats.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/byte_ranges.hpp"
#include "server/local_file.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"

namespace tavrel::server {
namespace {

// Bytes read and sent at a time.
constexpr std::size_t kPiece = 256 * 1024;

// Bytes [first, first + length) of an open file. A read that fails or meets
// an early end once the answer has started (the file shrank) ends the
// connection, and the console says why: the client sees a cut answer, never
// bytes that are not the file's.
class FileStretch : public AnswerSource {
 public:
  FileStretch(std::shared_ptr<InputFile> file, std::string path, std::uint64_t first, std::uint64_t length)
      : file_(std::move(file)), path_(std::move(path)), first_(first), length_(length) {}

  std::size_t size() const override { return static_cast<std::size_t>(length_); }

  bool write_all(const std::function<bool(const char*, std::size_t)>& write) const override {
    if (length_ == 0) return true;
    std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kPiece);
    for (std::uint64_t done = 0; done < length_;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length_ - done));
      std::size_t got = 0;
      try {
        got = file_->read_full_at(first_ + done, piece.get(), want);
      } catch (...) {
        console_line("Streaming " + path_ + " stopped: " + describe_current_failure().message);
        return false;
      }
      if (got < want) {
        console_line("Streaming " + path_ + " stopped: the file ended early (it was changed while it was sent)");
        return false;
      }
      if (!write(piece.get(), got)) return false;
      done += got;
    }
    return true;
  }

 private:
  std::shared_ptr<InputFile> file_;
  std::string path_;
  std::uint64_t first_;
  std::uint64_t length_;
};

const char* content_type_of(const std::string& path) {
  const audio::AudioFormat* format = audio::find_audio_format(audio::audio_file_extension(path));
  return format ? format->mime_type.data() : "application/octet-stream";
}

}  // namespace

void register_stream_local_file_route(RouteRegistrar& routes) {
  routes.add(routes::stream_local_file, [](const Request& req, Answer& res) {
    const std::optional<std::string> requested = requested_regular_file(req, res);
    if (!requested) return;
    const std::string& path = *requested;
    try {
      auto file = std::make_shared<InputFile>(path);
      // The path may have changed between the check and the opening.
      if (!file->is_regular()) {
        send_answer(res, 404, error_json("File not found"), JSON_TYPE);
        return;
      }
      const std::uint64_t size = file->size_hint();
      ByteRangeAnswer range = answer_byte_range(req.headers.value("Range"), size);
      res.headers.set("Accept-Ranges", "bytes");
      switch (range.kind) {
        case ByteRangeAnswer::Kind::unsatisfiable:
          res.headers.set("Content-Range", "bytes */" + std::to_string(size));
          send_answer(res, 416, error_json("Range Not Satisfiable"), JSON_TYPE);
          return;
        case ByteRangeAnswer::Kind::part:
          res.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last) + "/" + std::to_string(size));
          send_answer(res, 206,
                      std::make_shared<const FileStretch>(file, path, range.first, range.last - range.first + 1),
                      content_type_of(path));
          return;
        case ByteRangeAnswer::Kind::whole:
          send_answer(res, 200, std::make_shared<const FileStretch>(file, path, 0, size), content_type_of(path));
          return;
      }
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
