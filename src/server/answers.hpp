// How routes make their answers: JSON and text bodies, bodies produced on
// demand, answers that end their connection. Every answer goes out exactly
// as built, with its Content-Length: never compressed, never cut to a Range
// header (only the stream route serves ranges, of its own accord). Not
// sharing any state; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http_message.hpp"


namespace tavrel::server {

inline constexpr const char* JSON_TYPE = "application/json";
inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
inline constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";

// A growable byte buffer that, unlike std::string, does not zero the room it
// reserves: a large file is read into it once, in place.
class AnswerBuffer {
 public:
  AnswerBuffer() = default;
  ~AnswerBuffer();
  AnswerBuffer(AnswerBuffer&& other) noexcept;
  AnswerBuffer& operator=(AnswerBuffer&&) = delete;
  AnswerBuffer(const AnswerBuffer&) = delete;

  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  // Makes room for `count` more bytes at the end and returns where they go;
  // the caller fills them all.
  char* extend(std::size_t count);
  // Drops the last `count` bytes.
  void shrink_by(std::size_t count) { size_ -= count; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Sets `res` to `status` with `body` of `content_type`; the connection stays
// open for the client's next request.
void send_answer(Answer& res, int status, std::string body,
                 const char* content_type = JSON_TYPE);
void send_answer(Answer& res, int status, std::shared_ptr<const AnswerSource> body,
                 const char* content_type);

// Like send_answer, and then ends the connection: for requests refused before
// their body was read, whose unread body would otherwise be taken for the
// next request. The answer carries "Connection: close".
void send_final_answer(Answer& res, int status, std::string body,
                       const char* content_type);

// True when `res` was made by send_final_answer.
bool is_final_answer(const Answer& res);

// `text` as a JSON string literal, quotes included. Bytes that are not valid
// UTF-8 (possible in file names) become U+FFFD, since JSON text cannot carry
// them.
std::string json_string(std::string_view text);

// The error answer body {"error": message}.
std::string error_json(std::string_view message);

}  // namespace tavrel::server
