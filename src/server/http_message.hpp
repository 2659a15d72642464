// What a route sees of a request and what it makes of it: the request head
// as the service read it, the answer it builds, and the reader of the
// request's body. Plain values, free of the HTTP library, so that routes,
// the request gate and their tests need no network code.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::server {

// Header fields in the order they came or were set; names are compared
// without regard to letter case, values exactly. Not shared between threads.
class HeaderFields {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Adds a field after the others, even when one of that name exists.
  void add(std::string name, std::string value);
  // Removes every field of that name, then adds this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // How many fields carry `name`.
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
  // The value of the index-th field named `name`; "" when there is none.
  std::string value(std::string_view name, std::size_t index = 0) const;

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal but for the letter case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// A request head.
struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/load-local-file?path=%2Fa.wav"
  std::string path;    // the target's path, percent-decoded
  // The target's query parameters in order, percent-decoded, "+" read as a
  // blank (the form encoding); a parameter without "=" has an empty value.
  std::vector<std::pair<std::string, std::string>> params;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderFields headers;

  // The first query parameter named `name`, "" when there is none.
  std::string param(std::string_view name) const;
};

// Fills `path` and `params` of `request` from its `target`.
void read_target(Request& request);

// `text` with its %XX escapes decoded (an escape that is not two hex digits
// stays as it is) and, when `plus_is_blank`, "+" read as a blank.
std::string percent_decode(std::string_view text, bool plus_is_blank);

// A body produced on demand: its exact size is known before it is sent, and
// its bytes are produced only then (base64 of a file's bytes, a stretch of a
// file read from disk), so that the answer never has to sit in memory whole.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  virtual std::size_t size() const = 0;
  // Passes every byte of the body, in order and in pieces, to `write`; stops
  // and returns false as soon as `write` does (the client is gone), or when
  // the bytes cannot be produced (the connection then ends, so the client
  // sees a cut answer, never a wrong one).
  virtual bool write_all(const std::function<bool(const char*, std::size_t)>& write) const = 0;
};

// The answer a route makes. The service adds Content-Length (the body's
// size) and Content-Type, and "Connection: close" when `final`.
struct Answer {
  int status = 0;  // 0 until a route answers
  HeaderFields headers;
  std::string content_type;
  std::shared_ptr<const AnswerSource> body;  // none: an empty body
  // The connection ends after this answer (a refused request whose body was
  // never read, say); the service also ends it when the client asked to, or
  // when the route left part of the body unread.
  bool final = false;
};

// The body of the request being handled, read as it arrives. One per
// request, used on the request's own thread.
class BodyReader {
 public:
  enum class Outcome {
    whole,    // every byte was handed on
    stopped,  // `piece` returned false; the rest is left unread
    failed,   // the client went away, stalled past the read time-out or sent malformed framing
  };
  virtual ~BodyReader() = default;
  // Hands the body to `piece` in order, in pieces as they arrive, and says
  // how the reading ended. Chunked bodies arrive decoded. A client waiting
  // for "100 Continue" is told to send first. Call at most once.
  virtual Outcome read(const std::function<bool(const char*, std::size_t)>& piece) = 0;
};

}  // namespace tavrel::server
