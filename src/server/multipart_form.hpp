// A multipart/form-data request body (RFC 7578 over RFC 2046), read as it
// arrives, and the boundary its Content-Type names.
//
// The body is framed by delimiter lines: CRLF, "--", the boundary, then
// either "--" (the closing delimiter; what follows it, the epilogue, is
// ignored) or transport padding (spaces and tabs) and CRLF. The first
// delimiter may open the body without a CRLF before it; what comes before it,
// the preamble, is ignored. A part's header section ends with an empty line,
// and its data follows; but a delimiter right after the header section takes
// the empty line's CRLF for its own, and ends a part without data (RFC 2046
// lets a part leave out its data). The boundary followed by anything else ("--b"
// then "-x", a CR without LF, or any other byte) is no delimiter, and its
// bytes are part data; but once a space or tab follows the boundary the line
// is a delimiter line, and anything but blanks and CRLF after them makes the
// body malformed.
//
// Line ends are CRLF only, as browsers send them: a bare CR or LF, or a NUL,
// in a part's header section makes the body malformed. Each part's header
// section (its lines and the empty line that ends it) may hold at most
// MultipartReader::max_header_section bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::server {

// One part's head, as its headers give it.
//
// Each header line is a token name, a colon and a value (anything else, a
// folded line among them, makes the body malformed). Headers are matched
// without regard to case and in any order; blanks around a value are
// trimmed; headers other than Content-Disposition and
// Content-Type are ignored, and either of those two sent twice makes the body
// malformed. Content-Disposition must be "form-data" with parameters
// (names without regard to case, values tokens or quoted strings with
// backslash escapes, each parameter at most once); a part without one is
// still reported, with an empty name.
struct PartHead {
  std::string name;  // the Content-Disposition "name" parameter ("" when missing)
  // Its "filename" parameter; present (maybe empty) when sent. Without one, a
  // "filename*" parameter (RFC 8187: UTF-8 or ISO-8859-1, percent-encoded) is
  // decoded into UTF-8 here; one in any other character set makes the body
  // malformed.
  std::optional<std::string> filename;
  std::string content_type;  // the part's Content-Type value ("" when missing)

  friend bool operator==(const PartHead&, const PartHead&) = default;
};

// The boundary of a Content-Type header value "multipart/form-data; boundary=..." (type and
// parameter names case-insensitive, the value a token or a quoted string, 1 to 70 characters as
// RFC 2046 allows); none for any other media type or a missing or invalid boundary, and none when
// the parameters cannot be read or name the boundary twice.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Reads a multipart/form-data body as it arrives, in pieces of any size, so
// that a part's data can be written on as it comes and the body is never
// held whole: only as many bytes as could still begin a delimiter are held
// back between pieces, besides the header section being read. A part's data
// is passed on in slices as large as the pieces allow. The events are the
// same however the body is cut into pieces.
//
// Bad input is never an exception: the status says it, and problem() says
// what it was. Once the status is not `reading`, no event is called again.
// Not shared between threads; an event must not feed the reader that calls
// it.
class MultipartReader {
 public:
  struct Events {
    // A part's headers have been read. False stops the reading (status `stopped`).
    std::function<bool(const PartHead&)> part_begins;
    // The next bytes of the current part's data, in order, never empty; never the CRLF that
    // precedes a delimiter. False stops the reading.
    std::function<bool(const char* data, std::size_t size)> part_data;
  };
  enum class Status { reading, done, malformed, stopped };

  // The most a part's header section may hold, its ending empty line included.
  static constexpr std::size_t max_header_section = 16 * 1024;

  // `boundary` as multipart_boundary gives it: 1 to 70 characters that RFC
  // 2046 allows, the last not a space (a ValueFailure otherwise). An event
  // left empty is skipped, as if it had returned true.
  MultipartReader(std::string boundary, Events events);

  // Feeds the next piece of the body. Returns the status after it; once it is not `reading`,
  // further input is ignored. `done` once the closing delimiter has been read (an epilogue after
  // it is ignored).
  Status feed(const char* data, std::size_t size);
  Status feed(std::string_view piece) { return feed(piece.data(), piece.size()); }
  // The body has ended: `done` when the closing delimiter was read, else `malformed`.
  Status finish();
  Status status() const { return status_; }
  // What made the body malformed, as a sentence; empty for any other status.
  const std::string& problem() const { return problem_; }

 private:
  // Where in the body the reader is.
  enum class Stage {
    preamble,          // before the first delimiter
    line_end,          // after a boundary and a blank: more blanks, then CRLF
    line_end_newline,  // the LF of that CRLF
    headers,           // a part's header section
    data,              // a part's data
  };

  // Each reads from the start of `size` bytes in its stage and returns how
  // many it used: fewer than all only when the stage changed or the reading
  // ended, or when the bytes left could begin a delimiter (they are then
  // held back, to be read again with the next piece).
  std::size_t take(const char* data, std::size_t size);
  std::size_t take_preamble_or_data(const char* data, std::size_t size);
  std::size_t take_line_end(const char* data, std::size_t size);
  std::size_t take_headers(const char* data, std::size_t size);
  // `take` over and over, until the bytes are used up, held back or the reading ends.
  std::size_t take_all(const char* data, std::size_t size);

  bool pass_data(const char* data, std::size_t size);
  void begin_part();
  void end(Status status, std::string problem = {});

  std::string delimiter_;  // CRLF "--" boundary
  Events events_;
  Status status_ = Status::reading;
  Stage stage_ = Stage::preamble;
  bool line_start_ = true;  // the next bytes open a line (the body, or a part's data)
  std::string held_;        // bytes that could still begin a delimiter
  std::string section_;     // the current part's header section so far
  std::string problem_;
};

}  // namespace tavrel::server
