// "/load-local-file": the bytes of a local file as base64 inside JSON,
// streamed as they are read.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/base64.hpp"
#include "server/local_file.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"

namespace tavrel::server {
namespace {

// Maps fresh memory in ahead of a large read, on a helper thread, so that the
// reading thread does not stop at each new page. MADV_POPULATE_WRITE only
// faults pages in and never changes their contents, so it is harmless where
// the read has already been. Without the call (kernels before 5.14) or a
// thread to spare, the read faults its pages in itself.
class PageWarmer {
 public:
  PageWarmer(char* start, std::size_t length) {
    constexpr std::size_t MINIMUM = 16u << 20;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
    auto end = (reinterpret_cast<std::uintptr_t>(start) + length) / page * page;
    if (end < first + MINIMUM) return;
    try {
      thread_ = std::thread([this, first, end] {
        constexpr std::uintptr_t STEP = 4u << 20;
        for (auto at = first; at < end && !done_.load(std::memory_order_relaxed); at += STEP) {
          if (::madvise(reinterpret_cast<void*>(at), std::min(STEP, end - at), MADV_POPULATE_WRITE) != 0) {
            return;
          }
        }
      });
    } catch (const std::system_error&) {
    }
  }
  ~PageWarmer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The answer {"filename", "content", "path", "size"} of one file. The file is
// read whole and its size taken before the answer starts, so every failure
// still gives a 500; the base64 text is then encoded piece by piece while it
// is sent, so that it never sits in memory whole and the encoding runs
// alongside the client's receiving.
class FileAnswer : public AnswerSource {
 public:
  explicit FileAnswer(const std::string& path) {
    InputFile file(path);
    // One byte more than the reported size, so that the read that meets the
    // end of the file needs no growth; files that report no size grow.
    std::size_t step = static_cast<std::size_t>(file.size_hint()) + 1;
    for (;;) {
      char* room = bytes_.extend(step);
      std::size_t n = 0;
      {
        PageWarmer warmer(room, step);
        n = file.read_full(room, step);
      }
      bytes_.shrink_by(step - n);
      if (n < step) break;
      step = std::max<std::size_t>(step, 1 << 20);
    }
    file.close();
    head_ = "{\"filename\":" + json_string(path.substr(path.rfind('/') + 1)) + ",\"content\":\"";
    tail_ = "\",\"path\":" + json_string(path) + ",\"size\":" + std::to_string(file_size(path)) + "}";
  }

  std::size_t size() const override {
    return head_.size() + base64_length(bytes_.size()) + tail_.size();
  }

  bool write_all(const std::function<bool(const char*, std::size_t)>& write) const override {
    if (!write(head_.data(), head_.size())) return false;
    if (!write_content(write)) return false;
    return write(tail_.data(), tail_.size());
  }

 private:
  // Bytes encoded at a time: a multiple of 3, so that the pieces' base64
  // joins into the whole's.
  static constexpr std::size_t PIECE = 3 * 256 * 1024;

  std::size_t encode_piece(std::size_t index, char* text) const {
    std::size_t at = index * PIECE;
    std::size_t n = std::min(PIECE, bytes_.size() - at);
    const auto* bytes = reinterpret_cast<const unsigned char*>(bytes_.data()) + at;
    return static_cast<std::size_t>(base64_encode(bytes, n, text) - text);
  }

  // The base64 text, piece by piece. A helper thread encodes the next piece
  // while this one is being sent, so that encoding and the socket's copying
  // run side by side; without a thread to spare, it encodes in turn.
  bool write_content(const std::function<bool(const char*, std::size_t)>& write) const {
    const std::size_t pieces = (bytes_.size() + PIECE - 1) / PIECE;
    std::unique_ptr<char[]> text[2] = {std::make_unique_for_overwrite<char[]>(base64_length(PIECE)),
                                       std::make_unique_for_overwrite<char[]>(base64_length(PIECE))};
    std::size_t length[2] = {0, 0};
    std::counting_semaphore<2> free_slots(2);
    std::counting_semaphore<2> filled(0);
    std::atomic<bool> cancelled{false};
    std::thread encoder;
    if (pieces > 1) {
      try {
        encoder = std::thread([&] {
          for (std::size_t i = 0; i < pieces; ++i) {
            free_slots.acquire();
            if (cancelled.load()) return;
            length[i % 2] = encode_piece(i, text[i % 2].get());
            filled.release();
          }
        });
      } catch (const std::system_error&) {
      }
    }
    bool sent = true;
    for (std::size_t i = 0; i < pieces && sent; ++i) {
      if (encoder.joinable()) {
        filled.acquire();
      } else {
        length[i % 2] = encode_piece(i, text[i % 2].get());
      }
      sent = write(text[i % 2].get(), length[i % 2]);
      if (!sent) cancelled = true;
      if (encoder.joinable()) free_slots.release();
    }
    if (encoder.joinable()) encoder.join();
    return sent;
  }

  AnswerBuffer bytes_;
  std::string head_;
  std::string tail_;
};

}  // namespace

void register_load_local_file_route(RouteRegistrar& routes) {
  routes.add(routes::load_local_file, [](const Request& req, Answer& res) {
    const std::optional<std::string> requested = requested_regular_file(req, res);
    if (!requested) return;
    const std::string& path = *requested;
    try {
      send_answer(res, 200, std::make_shared<const FileAnswer>(path), JSON_TYPE);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
