#include "server/answers.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

namespace tavrel::server {

AnswerBuffer::~AnswerBuffer() { std::free(data_); }

AnswerBuffer::AnswerBuffer(AnswerBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

void AnswerBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

char* AnswerBuffer::extend(std::size_t count) {
  if (count > capacity_ - size_) reserve(std::max(size_ + count, capacity_ + capacity_ / 2));
  char* at = data_ + size_;
  size_ += count;
  return at;
}

void AnswerBuffer::append(std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

namespace {

class TextSource : public AnswerSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::size_t size() const override { return text_.size(); }
  bool write_all(const std::function<bool(const char*, std::size_t)>& write) const override {
    return text_.empty() || write(text_.data(), text_.size());
  }

 private:
  std::string text_;
};

// The library's provider "without length" path neither compresses nor
// applies ranges; the Content-Length header set here tells the client where
// the body ends. A provider that reports failure after writing everything
// makes the library end the connection.
void install(httplib::Response& res, int status, std::shared_ptr<const AnswerSource> body,
             const char* content_type, bool final) {
  res.status = status;
  res.body.clear();
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(body->size()));
  if (final) {
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
  }
  res.set_content_provider(content_type, [body, final](std::size_t, httplib::DataSink& sink) {
    if (!body->write_all([&sink](const char* bytes, std::size_t n) { return sink.write(bytes, n); })) {
      return false;
    }
    if (final) return false;
    sink.done();
    return true;
  });
}

}  // namespace

void send_answer(httplib::Response& res, int status, std::string body, const char* content_type) {
  install(res, status, std::make_shared<const TextSource>(std::move(body)), content_type, false);
}

void send_answer(httplib::Response& res, int status, std::shared_ptr<const AnswerSource> body,
                 const char* content_type) {
  install(res, status, std::move(body), content_type, false);
}

void send_final_answer(httplib::Response& res, int status, std::string body,
                       const char* content_type) {
  install(res, status, std::make_shared<const TextSource>(std::move(body)), content_type, true);
}

bool is_final_answer(const httplib::Response& res) {
  auto range = res.headers.equal_range("Connection");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == "close") return true;
  }
  return false;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

std::string error_json(std::string_view message) {
  return "{\"error\":" + json_string(message) + "}";
}

}  // namespace tavrel::server
