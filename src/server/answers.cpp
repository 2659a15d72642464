#include "server/answers.hpp"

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

void install(Answer& res, int status, std::shared_ptr<const AnswerSource> body, const char* content_type,
             bool final) {
  res.status = status;
  res.content_type = content_type;
  res.body = std::move(body);
  res.final = final;
}

}  // namespace

void send_answer(Answer& res, int status, std::string body, const char* content_type) {
  install(res, status, std::make_shared<const TextSource>(std::move(body)), content_type, false);
}

void send_answer(Answer& res, int status, std::shared_ptr<const AnswerSource> body,
                 const char* content_type) {
  install(res, status, std::move(body), content_type, false);
}

void send_final_answer(Answer& res, int status, std::string body,
                       const char* content_type) {
  install(res, status, std::make_shared<const TextSource>(std::move(body)), content_type, true);
}

bool is_final_answer(const Answer& res) { return res.final; }

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

std::string error_json(std::string_view message) {
  return "{\"error\":" + json_string(message) + "}";
}

}  // namespace tavrel::server
