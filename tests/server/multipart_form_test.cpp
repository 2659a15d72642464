// The multipart/form-data reader: whole forms and malformed ones, each read
// whole, a byte at a time, cut in two at every place and cut at random, which
// must all give the same events; what is held back between pieces; stopping
// from either event; and the boundary of a Content-Type.
#include "server/multipart_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace tavrel::server {
namespace {

using Status = MultipartReader::Status;
using namespace std::string_literals;

// The leading hyphens are deliberate company for the two hyphens of a delimiter: "\r\n--" followed
// by this text has six in a row, so a run of hyphens can be a partial match that fails late.
constexpr std::string_view kBoundary = "----TavrelForm7MA4YWxkTrZu0gW";

// `text` with every "{B}" replaced by `boundary`.
std::string form(std::string text, std::string_view boundary = kBoundary) {
  // The search goes on behind the inserted boundary, so inserted text is never scanned for the
  // placeholder again.
  for (std::size_t at = text.find("{B}"); at != std::string::npos;
       at = text.find("{B}", at + boundary.size())) {
    text.replace(at, 3, boundary);
  }
  return text;
}

// A part as the events add it up: the head comes once, the data in any number of calls. Joining
// the slices makes the comparison independent of where the body was cut.
struct Part {
  PartHead head;
  std::string data;
  bool operator==(const Part&) const = default;
};

// Everything a reading gives: the parts begun, with the data they had received, and the status
// after finish. A part cut off by a fault or a stop stays in the list.
struct Outcome {
  std::vector<Part> parts;
  Status status = Status::reading;
  bool operator==(const Outcome&) const = default;
};

std::string visible(std::string_view bytes) {
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up are not negative, which would spoil
  // the range test and the index into the hex digits.
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      // Two digits, high half first: 0xe2 gives 14 and 2, written as \xe2.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// GoogleTest uses this operator to print outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  // Indexed by the value of the status, so the names have to stay in the order of the enumerators.
  static const char* const statuses[] = {"reading", "done", "malformed", "stopped"};
  out << statuses[static_cast<int>(outcome.status)] << " after " << outcome.parts.size() << " parts";
  for (const auto& part : outcome.parts) {
    out << "\n  [name '" << visible(part.head.name) << "' filename "
        << (part.head.filename ? "'" + visible(*part.head.filename) + "'" : "none") << " type '"
        << visible(part.head.content_type) << "'] '" << visible(part.data) << "'";
  }
  return out;
}

// Where the events stop the reading: the part_begins or part_data call of
// that index (from 0) returns false.
struct Stops {
  // An empty optional never equals an index, so a field left unset never stops the reading.
  std::optional<std::size_t> at_part;
  std::optional<std::size_t> at_data;
};

// Reads `body` cut into pieces that end at each of `cuts` (ascending) and at
// its end, then finishes. Each event is checked for what it promises: called
// while reading, data never empty and never before a part.
Outcome read_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts,
                       std::string_view boundary = kBoundary, Stops stops = {}) {
  Outcome outcome;
  std::size_t data_events = 0;
  // The callbacks are built before the reader exists, so they reach it through this pointer. It is
  // set right after construction, which means that no event may come from the constructor itself.
  const MultipartReader* reading = nullptr;
  MultipartReader reader(std::string(boundary), {[&](const PartHead& head) {
                                                   EXPECT_EQ(reading->status(), Status::reading);
                                                   outcome.parts.push_back({head, ""});
                                                   // The part has just been added, so size() - 1 is its
                                                   // index. It is recorded before the answer is given,
                                                   // and a part that stops the reading therefore still
                                                   // appears in the outcome.
                                                   return outcome.parts.size() - 1 != stops.at_part;
                                                 },
                                                 [&](const char* data, std::size_t size) {
                                                   EXPECT_EQ(reading->status(), Status::reading);
                                                   EXPECT_GT(size, 0u);
                                                   EXPECT_FALSE(outcome.parts.empty());
                                                   // EXPECT_FALSE does not end the function, so the
                                                   // empty list has to be kept from back() here.
                                                   if (!outcome.parts.empty())
                                                     outcome.parts.back().data.append(data, size);
                                                   // The count is raised after the comparison, so the
                                                   // first call has index 0. As with parts, the slice
                                                   // is appended before the reading is stopped.
                                                   return data_events++ != stops.at_data;
                                                 }});
  reading = &reader;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the body closes the last piece; with no cuts it is the only one.
  ends.push_back(body.size());
  for (std::size_t end : ends) {
    // A cut equal to the previous one gives an empty piece, which must change nothing. Feeding
    // goes on even after the status has left reading, so later pieces also check that a finished,
    // malformed or stopped reader raises no more events.
    const Status status = reader.feed(body.substr(from, end - from));
    EXPECT_EQ(status, reader.status());
    from = end;
  }
  // Only here is the end of the input known, so a body without its closing delimiter becomes
  // malformed at this call and not while it is fed.
  outcome.status = reader.finish();
  EXPECT_EQ(reader.status(), outcome.status);
  // The two sides must differ: a problem is given exactly when the body is malformed, and it is
  // empty for done and stopped.
  EXPECT_EQ(reader.problem().empty(), outcome.status != Status::malformed) << reader.problem();
  return outcome;
}

Outcome read_whole(std::string_view body, std::string_view boundary = kBoundary) {
  return read_in_pieces(body, {}, boundary);
}

// Checks that `body` gives `expected` whole, a byte at a time, cut in two at
// every place and cut at random.
void expect_however_cut(const std::string& body, const Outcome& expected,
                        std::string_view boundary = kBoundary) {
  EXPECT_EQ(read_whole(body, boundary), expected) << "whole: " << visible(body);
  // Cuts at 1 up to size - 1 make pieces of one byte each. An empty body gets no cuts and is read
  // as one empty piece.
  std::vector<std::size_t> every_byte;
  for (std::size_t at = 1; at < body.size(); ++at) every_byte.push_back(at);
  EXPECT_EQ(read_in_pieces(body, every_byte, boundary), expected) << "a byte at a time: " << visible(body);
  // Both ends are included, so an empty piece also comes first, at 0, and last, at size.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    EXPECT_EQ(read_in_pieces(body, {at}, boundary), expected) << "cut at " << at << ": " << visible(body);
  }
  // The seed depends on the body's size alone, so a failing round comes back in the next run.
  std::mt19937 random(static_cast<unsigned>(body.size()));
  for (int round = 0; round < 40; ++round) {
    std::vector<std::size_t> cuts;
    // Steps of 0 to 11 bytes: a step of 0 repeats a cut and gives an empty piece in the middle of
    // the body.
    for (std::size_t at = 0; at < body.size(); at += random() % 12) cuts.push_back(at);
    EXPECT_EQ(read_in_pieces(body, cuts, boundary), expected) << "random cuts: " << visible(body);
  }
}

// A plain field has no filename at all, which is not the same as an empty one; the content type is
// empty when no header gives it.
PartHead field(std::string name) { return {std::move(name), std::nullopt, ""}; }
PartHead file(std::string name, std::string filename, std::string type) {
  return {std::move(name), std::move(filename), std::move(type)};
}

// A body and the outcome it must have under each way of cutting. The boundary comes last so that
// the cases using the usual one can leave it out.
struct FormCase {
  const char* what;
  std::string body;
  Outcome expected;
  std::string_view boundary = kBoundary;
};

// Part data holding everything that looks like a delimiter but is none.
const std::string kLookalikes = form(
    "a\rb\nc\r\n\n\r--\r\n-\r\n--\r\nx--{B}"                      // no CRLF before the boundary
    "\r\n--{B}x\r\n--{B}-x\r\n--{B}\rx\r\n--{B}\n\r\n--{B}-\r\n"  // the boundary, then no delimiter's end
    "\r\n------TavrelForm\r\r\n--{B}\r\r\n"                       // partial delimiters, one just before a CR
    "{B}\0\xff--{B}--\r"s);

// The s suffix keeps NUL bytes that a plain literal would lose at the first one. The lookalikes
// have to be defined above this table, since both are set up in order of definition. A malformed
// case still lists what was passed on before the fault: with no closing delimiter, "2\r\n--{B}"
// gives the second part its "2", and only the missing "--" after the boundary makes the outcome
// malformed.
const FormCase kForms[] = {
    {"fields and a file",
     form("--{B}\r\n"
          "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
          "Take three\r\n"
          "--{B}\r\n"
          "Content-Disposition: form-data; name=\"file\"; filename=\"take 3.wav\"\r\n"
          "Content-Type: audio/wav\r\n\r\n"
          "RIFF\x24\0\0\0WAVE"s
          "\r\n--{B}\r\n"
          "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
          "\r\n--{B}--\r\n"),
     {{{field("title"), "Take three"},
       {file("file", "take 3.wav", "audio/wav"), "RIFF\x24\0\0\0WAVE"s},
       {field("note"), ""}},
      Status::done}},
    {"Content-Type before Content-Disposition, unknown headers, blanks and letter case",
     form("--{B}\r\n"
          "content-type:audio/flac \r\n"
          "X-Other: form-data; name=\"no\"\r\n"
          "CONTENT-DISPOSITION: \t Form-Data ;NAME = file ;  FileName=\"a.flac\"\t\r\n\r\n"
          "fLaC\r\n--{B}--"),
     {{{file("file", "a.flac", "audio/flac"), "fLaC"}}, Status::done}},
    {"quoted values with escapes and semicolons, token values",
     form("--{B}\r\n"
          "Content-Disposition: form-data; name=\"a\\\"b;c\"; filename=\"x\\\\y; z=\\\".wav\"\r\n\r\n"
          "1\r\n--{B}\r\n"
          "Content-Disposition: form-data; name=file; filename=take3.wav\r\n\r\n"
          "2\r\n--{B}--"),
     {{{file("a\"b;c", "x\\y; z=\".wav", ""), "1"}, {file("file", "take3.wav", ""), "2"}}, Status::done}},
    {"an empty filename, none, and a part without Content-Disposition or any header",
     form("--{B}\r\n"
          "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n"
          "\r\n--{B}\r\n"
          "Content-Disposition: form-data; name=\"file\"\r\n\r\n"
          "x\r\n--{B}\r\n"
          "Content-Type: text/plain\r\n\r\n"
          "y\r\n--{B}\r\n"
          "\r\n"
          "z\r\n--{B}--"),
     {{{file("file", "", "application/octet-stream"), ""},
       {field("file"), "x"},
       {{"", std::nullopt, "text/plain"}, "y"},
       {{}, "z"}},
      Status::done}},
    {"filename* decoded when no plain filename comes with it",
     form("--{B}\r\n"
          "Content-Disposition: form-data; name=file; filename*=UTF-8''%e2%82%AC%20rates.wav\r\n\r\n"
          "1\r\n--{B}\r\n"
          "Content-Disposition: form-data; name=file; filename*=iso-8859-1'fr'caf%E9.mp3\r\n\r\n"
          "2\r\n--{B}\r\n"
          "Content-Disposition: form-data; filename*=UTF-8''b.wav; name=file; filename=\"a.wav\"\r\n\r\n"
          "3\r\n--{B}--"),
     {{{file("file", "\xe2\x82\xac rates.wav", ""), "1"},
       {file("file", "caf\xc3\xa9.mp3", ""), "2"},
       {file("file", "a.wav", ""), "3"}},
      Status::done}},
    {"data that resembles delimiters",
     form("--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n") +
         kLookalikes +
         form("\r\n--{B}\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\n\r\n\r\n--{B}--"),
     {{{file("file", "x.bin", ""), kLookalikes}, {field("after"), "\r\n"}}, Status::done}},
    {"a preamble with delimiter look-alikes, transport padding and an epilogue",
     form("preamble\r\n--{B}x\r\n--{B}-\r\n-{B}\r\n\r\n--{B} \t \r\n"
          "Content-Disposition: form-data; name=a\r\n\r\n"
          "1\r\n--{B}\t\r\n"
          "Content-Disposition: form-data; name=b\r\n\r\n"
          "2\r\n--{B}-- \r\nepilogue\r\n--{B}\r\nContent-Disposition: form-data; name=c\r\n\r\n3\r\n--{B}--"),
     {{{field("a"), "1"}, {field("b"), "2"}}, Status::done}},
    {"the first delimiter after an empty line",
     form("\r\n--{B}\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--{B}--"),
     {{{field("a"), "1"}}, Status::done}},
    {"parts without data: a delimiter right after the headers takes their empty line's CRLF",
     form("--{B}\r\nContent-Disposition: form-data; name=a\r\n\r\n--{B}\r\n"
          "\r\n--{B} \r\n"
          "Content-Disposition: form-data; name=c\r\n\r\n--{B}-x\r\n--{B}--"),
     {{{field("a"), ""}, {{}, ""}, {field("c"), form("--{B}-x")}}, Status::done}},
    {"an empty form", form("--{B}--\r\n"), {{}, Status::done}},
    {"a boundary of every character allowed",
     form("--{B} \r\nContent-Disposition: form-data; name=a\r\n\r\nx--{B}\r\n-- {B}\r\n--{B}--",
          "'()+_,-./:=? 09azAZ"),
     {{{field("a"), form("x--{B}\r\n-- {B}", "'()+_,-./:=? 09azAZ")}}, Status::done},
     "'()+_,-./:=? 09azAZ"},
    {"a one-character boundary",
     "--a\r\n\r\n-\r\n-a-\r\n--\r\n--a--",
     {{{{}, "-\r\n-a-\r\n--"}}, Status::done},
     "a"},

    // Malformed bodies: the events before the fault, then none.
    {"no closing delimiter",
     form("--{B}\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--{B}\r\n\r\n2\r\n--{B}"),
     {{{field("a"), "1"}, {{}, "2"}}, Status::malformed}},
    {"the body ends in a header section",
     form("--{B}\r\nContent-Disposition: form-data; name=a\r\n"),
     {{}, Status::malformed}},
    {"the body ends in the preamble", "preamble\r\n--", {{}, Status::malformed}},
    {"an empty body", "", {{}, Status::malformed}},
    {"a header line without a colon",
     form("--{B}\r\nContent-Disposition form-data; name=a\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"garbage after a boundary and a blank",
     form("--{B}\r\n\r\n1\r\n--{B} x\r\nContent-Disposition: form-data; name=a\r\n\r\n2\r\n--{B}--"),
     {{{{}, "1"}}, Status::malformed}},
    {"a blank, then a CR without LF", form("--{B}\t\r-\r\n\r\n1\r\n--{B}--"), {{}, Status::malformed}},
    {"a bare LF in the headers",
     form("--{B}\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"a bare CR in the headers",
     form("--{B}\r\nContent-Type: a\rb\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"a NUL in the headers",
     form("--{B}\r\nContent-Type: a\0b\r\n\r\n1\r\n--{B}--"s),
     {{}, Status::malformed}},
    {"a folded header line",
     form("--{B}\r\nContent-Type: a\r\n b\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"two Content-Disposition headers",
     form("--{B}\r\nContent-Disposition: form-data; name=a\r\ncontent-disposition: form-data; "
          "name=b\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"two Content-Type headers",
     form("--{B}\r\nContent-Type: a\r\nContent-Type: a\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"a disposition other than form-data",
     form("--{B}\r\nContent-Disposition: attachment; filename=a.wav\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"a parameter named twice",
     form("--{B}\r\nContent-Disposition: form-data; name=a; NAME=b\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"an unterminated quoted value",
     form("--{B}\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"a parameter without a value",
     form("--{B}\r\nContent-Disposition: form-data; name=\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"filename* in a character set not read",
     form("--{B}\r\nContent-Disposition: form-data; name=f; filename*=UTF-16''%00a\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
    {"filename* with a broken percent escape",
     form("--{B}\r\nContent-Disposition: form-data; name=f; filename*=UTF-8''a%2\r\n\r\n1\r\n--{B}--"),
     {{}, Status::malformed}},
};

// The trace names the case; the messages inside the helper add where the body was cut.
TEST(MultipartReader, EveryFormGivesItsEventsHoweverItIsCut) {
  for (const auto& c : kForms) {
    SCOPED_TRACE(c.what);
    expect_however_cut(c.body, c.expected, c.boundary);
  }
}

// The limit is inclusive: a section of exactly the largest size is read, and one byte more is
// refused before its part begins.
TEST(MultipartReader, HeaderSectionsUpToTheLimitAreRead) {
  const std::string start = form("--{B}\r\nContent-Disposition: form-data; name=a\r\nX-Pad: ");
  for (const std::size_t size :
       {MultipartReader::max_header_section, MultipartReader::max_header_section + 1}) {
    SCOPED_TRACE(size);
    // The section: from after the delimiter line to its empty line.
    const std::size_t line_end = form("--{B}\r\n").size();
    // The section consists of the header text behind the delimiter line, the padding and the four
    // characters CRLF CRLF. Taking the first and last from the wanted size leaves the padding, so
    // the section has exactly that size.
    const std::string pad(size - (start.size() - line_end) - 4, 'p');
    const std::string body = start + pad + form("\r\n\r\ndata\r\n--{B}--");
    // Over the limit there are no parts at all, although the headers themselves are well formed.
    const Outcome expected = size == MultipartReader::max_header_section
                                 ? Outcome{{{field("a"), "data"}}, Status::done}
                                 : Outcome{{}, Status::malformed};
    EXPECT_EQ(read_whole(body), expected);
    // Both cuts fall inside the closing delimiter, whose last 31 characters are the boundary and
    // two hyphens, so the large section arrives in one piece and a single byte follows on its own.
    EXPECT_EQ(read_in_pieces(body, {body.size() - 20, body.size() - 19}), expected);
  }
}

// Data that cannot belong to a delimiter has to be passed on at once. Bytes that might still
// become one must wait, because once passed on they could not be taken back.
TEST(MultipartReader, HoldsBackOnlyWhatCouldBeginADelimiter) {
  const std::string head = form("--{B}\r\nContent-Disposition: form-data; name=a\r\n\r\n");
  struct Case {
    std::string piece;   // after the head
    std::string passed;  // the data passed on once it is fed
  };
  // The held part starts at the last CR that can still begin a delimiter. In "abc\r\r" the first
  // CR is followed by no LF and is therefore data, while the second may go on as CRLF and waits.
  // After "--{B}" a hyphen or a CR keeps the match open, and an "x" ends it, which releases
  // everything held, the CRLF included.
  const Case cases[] = {
      {"abc", "abc"},
      {"abc\r", "abc"},
      {"abc\r\n--", "abc"},
      {form("abc\r\n--{B}"), "abc"},
      {form("abc\r\n--{B}-"), "abc"},
      {form("abc\r\n--{B}\r"), "abc"},
      {"abc\r\n-x", "abc\r\n-x"},
      {"abc\r\r", "abc\r"},
      {form("abc\r\n--{B}x"), form("abc\r\n--{B}x")},
      {form("abc\r\n--{B}\rx"), form("abc\r\n--{B}\rx")},
      {form("abc\r\n--{B}\r\r\n-"), form("abc\r\n--{B}\r")},
      {"\r\n--", ""},
  };
  for (const auto& c : cases) {
    std::string passed;
    // The part event is left out; only the data matters here.
    MultipartReader reader(std::string(kBoundary), {nullptr, [&](const char* data, std::size_t size) {
                                                      passed.append(data, size);
                                                      return true;
                                                    }});
    EXPECT_EQ(reader.feed(head), Status::reading);
    EXPECT_EQ(reader.feed(c.piece), Status::reading);
    // Checked without calling finish, so that it shows what has passed while more input may still
    // come.
    EXPECT_EQ(passed, c.passed) << visible(c.piece);
  }
}

TEST(MultipartReader, PassesDataOnInSlicesAsLargeAsThePieces) {
  // Random bytes hold a CR now and then; the boundary's own text comes last.
  std::mt19937 random(11);
  // One MiB of random bytes has a CR about every 256 bytes, some 4096 in all, each a possible
  // start of a delimiter.
  std::string data(1 << 20, '\0');
  for (auto& b : data) b = static_cast<char>(random());
  data += kBoundary;
  const std::string body =
      form("--{B}\r\nContent-Disposition: form-data; name=a\r\n\r\n") + data + form("\r\n--{B}--");
  // Much larger than the head or a delimiter, so a slice close to this size shows that data is
  // handed on in bulk.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string passed;
  std::size_t slices = 0, largest = 0;
  MultipartReader reader(std::string(kBoundary), {nullptr, [&](const char* bytes, std::size_t size) {
                                                    passed.append(bytes, size);
                                                    ++slices;
                                                    largest = std::max(largest, size);
                                                    return true;
                                                  }});
  // The last piece is shorter; substr stops at the end of the body.
  for (std::size_t at = 0; at < body.size(); at += kPiece)
    reader.feed(std::string_view(body).substr(at, kPiece));
  EXPECT_EQ(reader.finish(), Status::done);
  EXPECT_EQ(passed, data);
  // Rounded up, so the short last piece counts: 1048715 bytes make 17 pieces.
  const std::size_t pieces = (body.size() + kPiece - 1) / kPiece;
  // Two calls for a piece are allowed: one for bytes held back from the piece before that turned
  // out to be data, and one for the rest. Here that is at most 34, where a call for each CR would
  // take thousands.
  EXPECT_LE(slices, 2 * pieces);
  // The margin of 100 covers the few bytes that a piece may hold back at its end.
  EXPECT_GE(largest, kPiece - 100);
}

// A callback returning false ends the reading for good, and finish then reports stopped, not
// malformed, although the closing delimiter was never reached.
TEST(MultipartReader, EitherEventStopsTheReading) {
  const std::string body = form(
      "--{B}\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--{B}\r\n"
      "Content-Disposition: form-data; name=b\r\n\r\n22\r\n--{B}--");
  struct Case {
    Stops stops;
    Outcome expected;
  };
  // The event that stops is itself kept. Stopping at part 1 leaves the data of the first part and
  // an empty second part; stopping at data call 0 leaves "1" and never begins the second part.
  const Case cases[] = {
      {{0, std::nullopt}, {{{field("a"), ""}}, Status::stopped}},
      {{1, std::nullopt}, {{{field("a"), "1"}, {field("b"), ""}}, Status::stopped}},
      {{std::nullopt, 0}, {{{field("a"), "1"}}, Status::stopped}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_in_pieces(body, {}, kBoundary, c.stops), c.expected);
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < body.size(); ++at) every_byte.push_back(at);
    // The stopping points do not move when the body is cut, because "1" is a single byte and so is
    // one data call either way.
    EXPECT_EQ(read_in_pieces(body, every_byte, kBoundary, c.stops), c.expected);
  }
  // The second data call, when the data comes a byte at a time.
  std::vector<std::size_t> every_byte;
  for (std::size_t at = 1; at < body.size(); ++at) every_byte.push_back(at);
  // A byte at a time, the data calls are "1", "2" and "2" with indices 0, 1 and 2. Index 2 is the
  // last of them, so all data has arrived and yet the status is stopped and not done. Fed whole,
  // "22" would be one call and index 2 would not occur.
  const Outcome expected{{{field("a"), "1"}, {field("b"), "22"}}, Status::stopped};
  EXPECT_EQ(read_in_pieces(body, every_byte, kBoundary, {std::nullopt, 2}), expected);
}

TEST(MultipartReader, SaysWhatWasMalformed) {
  // Neither event is given; the reader has to do without both.
  MultipartReader reader(std::string(kBoundary), {});
  // The fault is reported by the feed that contains it and does not wait for finish.
  EXPECT_EQ(reader.feed(form("--{B}\r\nContent-Disposition: form-data; name=a\r\nno colon\r\n\r\n")),
            Status::malformed);
  EXPECT_EQ(reader.problem(), "a part's header line has no colon");
  // Malformed is final: a closing delimiter that arrives later does not turn the body into a
  // finished form, and neither does finish.
  EXPECT_EQ(reader.feed(form("\r\n--{B}--")), Status::malformed);
  EXPECT_EQ(reader.finish(), Status::malformed);
}

TEST(MultipartReader, RefusesABoundaryThatCannotBeOne) {
  // One value for each rule: not empty, at most 70 characters, no space at the end, no line break,
  // and no character outside the permitted set, such as a quote.
  for (const std::string& boundary : {""s, std::string(71, 'b'), "ends in a space "s, "a\r\nb"s, "a\"b"s}) {
    // The constructor throws, so no reader can exist with a boundary it could not match properly.
    EXPECT_THROW((void)MultipartReader(boundary, {}), ValueFailure) << visible(boundary);
  }
  // Exactly 70 characters is still accepted, which fixes the limit between 70 and 71.
  EXPECT_NO_THROW((void)MultipartReader(std::string(70, 'b'), {}));
}

TEST(MultipartBoundary, ReadsTheBoundaryOfAFormDataType) {
  struct Case {
    std::string content_type;
    // Empty when the type must give no boundary, whether it is of another kind, malformed, or has
    // a boundary that is not permitted.
    std::optional<std::string> boundary;
  };
  // Names and the type ignore letter case, but the boundary keeps its own. A value outside quotes
  // has to be a token, so a/b is refused while the quoted "a b/c:d?" is read. Escapes are undone
  // before the boundary is judged: "a\bc" gives abc, and "a\"b" gives a quote inside the boundary
  // and is refused. A repeated boundary or a semicolon with nothing after it makes the whole type
  // unreadable.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=abc", "abc"},
      {" multipart/form-data ; boundary = abc ", "abc"},
      {"multipart/form-data; boundary=\"a b/c:d?\"", "a b/c:d?"},
      {"multipart/form-data; boundary=\"a\\bc\"", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
      {"multipart/form-data; boundary=abc; charset=\"utf-8\"", "abc"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=a/b", std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=abd", std::nullopt},
      {"multipart/form-data; boundary=abc;", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data-x; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

}  // namespace
}  // namespace tavrel::server
