// How the service writes its answers.
//
// Every answer goes out exactly as built, with its Content-Length, through a
// content provider that owns the bytes. Given a body in memory instead, the
// HTTP library would compress text answers for clients that accept gzip or
// brotli (pure cost on loopback; minutes at brotli's level for a 100 MB
// file's base64) and would cut bodies to a Range header. Not sharing any
// state; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace httplib { struct Response; }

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

// A body produced on demand: its exact size is known before it is sent, and
// its bytes can be produced only then (base64 of a file's bytes, say), so
// that the answer never exists in memory as a whole. Must not fail once sent.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  virtual std::size_t size() const = 0;
  // Passes every byte of the body, in order and in pieces, to `write`; stops
  // and returns false as soon as `write` does (the client is gone).
  virtual bool write_all(const std::function<bool(const char*, std::size_t)>& write) const = 0;
};

// Sets `res` to `status` with `body` of `content_type`; the connection stays
// open for the client's next request.
void send_answer(httplib::Response& res, int status, std::string body,
                 const char* content_type = JSON_TYPE);
void send_answer(httplib::Response& res, int status, std::shared_ptr<const AnswerSource> body,
                 const char* content_type);

// Like send_answer, and then ends the connection: for requests refused before
// their body was read, whose unread body would otherwise be taken for the
// next request. The answer carries "Connection: close".
void send_final_answer(httplib::Response& res, int status, std::string body,
                       const char* content_type);

// True when `res` was made by send_final_answer.
bool is_final_answer(const httplib::Response& res);

// `text` as a JSON string literal, quotes included. Bytes that are not valid
// UTF-8 (possible in file names) become U+FFFD, since JSON text cannot carry
// them.
std::string json_string(std::string_view text);

// The error answer body {"error": message}.
std::string error_json(std::string_view message);

}  // namespace tavrel::server
