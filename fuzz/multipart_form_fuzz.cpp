// Fuzzes the multipart/form-data reader two ways.
//
// A form is made from a plain model: parts with names, file names (some sent
// as filename*), content types, unknown headers in any order and letter case,
// and data that holds delimiter look-alikes (the boundary, its start after
// CRLF, the boundary followed by what ends no delimiter line), after a
// preamble and before an epilogue. It is written out with a boundary taken
// from the input and fed in pieces whose sizes come from the input: the
// events must be the model's exactly, the same as when it is fed whole, and
// at no time may more data be held back than could begin a delimiter. A
// header section made larger than the limit must end the reading as
// malformed, after the parts before it.
//
// The input is also read as a body as it is (its boundary the rest of its
// first line when it starts with "--"): whole, in pieces and a byte at a
// time, which must give the same events and status; no event may come once
// the status is not `reading`, and no part's data may hold a whole delimiter.
//
// Last, multipart_boundary must give back the boundary a Content-Type was
// made with, and from any text (the input) nothing but a boundary the reader
// takes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "server/multipart_form.hpp"

namespace {

using tavrel::server::multipart_boundary;
using tavrel::server::MultipartReader;
using tavrel::server::PartHead;
using Status = MultipartReader::Status;

constexpr std::string_view kBoundaryChars =
    "'()+_,-./:=? 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_valid_boundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(),
                     [](char c) { return kBoundaryChars.find(c) != std::string_view::npos; });
}

// True when a delimiter line (or the closing delimiter) begins at `at`:
// CRLF "--" boundary, then a blank, CRLF or "--".
bool delimiter_at(std::string_view text, std::size_t at, std::string_view delimiter) {
  if (text.substr(at, delimiter.size()) != delimiter) return false;
  const std::string_view next = text.substr(at + delimiter.size(), 2);
  return (!next.empty() && is_blank(next[0])) || next == "\r\n" || next == "--";
}

struct Part {
  PartHead head;
  std::string data;
  bool operator==(const Part&) const = default;
};

// A reader and what it reported, with each event checked for what it
// promises: called while reading, data never empty and never before a part.
// Part number `stop_at_part` (from 0) stops the reading, and so does the data
// event that brings the data to `stop_after_bytes`.
struct Recorder {
  Recorder(const std::string& boundary, std::optional<std::size_t> stop_at_part,
           std::optional<std::size_t> stop_after_bytes = std::nullopt)
      : reader(boundary, {[this, stop_at_part](const PartHead& head) {
                            FUZZ_CHECK(reader.status() == Status::reading,
                                       "no part begins once reading ended");
                            parts.push_back({head, {}});
                            return parts.size() - 1 != stop_at_part;
                          },
                          [this, stop_after_bytes](const char* data, std::size_t size) {
                            FUZZ_CHECK(reader.status() == Status::reading, "no data once reading ended");
                            FUZZ_CHECK(size > 0, "data never empty");
                            FUZZ_CHECK(!parts.empty(), "no data before a part");
                            parts.back().data.append(data, size);
                            passed += size;
                            return !stop_after_bytes || passed < *stop_after_bytes;
                          }}) {}

  Status feed(std::string_view piece) {
    const Status status = reader.feed(piece);
    FUZZ_CHECK(status == reader.status(), "feed returns the status");
    return status;
  }

  Status finish() {
    const Status status = reader.finish();
    FUZZ_CHECK(status != Status::reading, "finished");
    FUZZ_CHECK(reader.problem().empty() == (status != Status::malformed), "a problem exactly when malformed");
    // Nothing more is read, nor reported.
    const std::size_t parts_before = parts.size(), passed_before = passed;
    FUZZ_CHECK(reader.feed("\r\n--") == status && reader.finish() == status, "the status stays");
    FUZZ_CHECK(parts.size() == parts_before && passed == passed_before, "no events after the end");
    return status;
  }

  std::vector<Part> parts;
  std::size_t passed = 0;
  MultipartReader reader;
};

// ---- The model form ----

std::string pick_case(FuzzedDataProvider& fdp, std::string_view name) {
  std::string out(name);
  const std::uint8_t mask = fdp.ConsumeIntegral<std::uint8_t>();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (mask >> (i % 8) & 1) {
      out[i] = lower(out[i]);
    } else if (out[i] >= 'a' && out[i] <= 'z') {
      out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
  return out;
}

std::string blanks(FuzzedDataProvider& fdp) {
  static const char* const choices[] = {"", "", "", " ", "\t", "  ", " \t "};
  return fdp.PickValueInArray(choices);
}

// Text for a header value or parameter: any bytes but CR, LF and NUL.
std::string header_text(FuzzedDataProvider& fdp, std::size_t max_length) {
  static const char* const usual[] = {
      "file",      "take 3.wav", "a\"b;c", "x\\y", "", " padded ", "\xc3\xa9t\xc3\xa9.flac",
      "audio/wav", "a=b; c"};
  std::string text =
      fdp.ConsumeBool() ? fdp.PickValueInArray(usual) : fdp.ConsumeRandomLengthString(max_length);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return text;
}

// A parameter value as a token, when it is one and the input says so, or as
// a quoted string, escaping what must be and some of what need not.
std::string parameter_value(FuzzedDataProvider& fdp, std::string_view value) {
  if (is_token(value) && fdp.ConsumeBool()) return std::string(value);
  const bool escape_all = fdp.ConsumeIntegralInRange(0, 3) == 0;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || escape_all) out += '\\';
    out += c;
  }
  return out + "\"";
}

// RFC 8187's form of a value in UTF-8 (which keeps any bytes as they are).
std::string extended_value(FuzzedDataProvider& fdp, std::string_view value) {
  static const char* const charsets[] = {"UTF-8", "utf-8", "Utf-8"};
  static const char* const languages[] = {"", "", "en", "fr-CA"};
  std::string out = std::string(fdp.PickValueInArray(charsets)) + "'" + fdp.PickValueInArray(languages) + "'";
  const bool encode_all = fdp.ConsumeBool();
  for (unsigned char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain && !encode_all) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += fdp.ConsumeBool() ? hex[c & 15] : lower(hex[c & 15]);
    }
  }
  return out;
}

// One part's header section, from CRLF-ended lines to its empty line, and
// the head it must be read as.
std::string header_section(FuzzedDataProvider& fdp, PartHead& head) {
  std::vector<std::string> lines;
  if (fdp.ConsumeIntegralInRange(0, 7) != 0) {
    std::vector<std::string> parameters;
    if (fdp.ConsumeIntegralInRange(0, 7) != 0) {
      head.name = header_text(fdp, 24);
      parameters.push_back(pick_case(fdp, "name") + blanks(fdp) + "=" + blanks(fdp) +
                           parameter_value(fdp, head.name));
    }
    if (fdp.ConsumeBool()) {
      head.filename = header_text(fdp, 40);
      const bool extended = fdp.ConsumeIntegralInRange(0, 3) == 0;
      parameters.push_back(extended
                               ? pick_case(fdp, "filename*") + "=" + extended_value(fdp, *head.filename)
                               : pick_case(fdp, "filename") + "=" + parameter_value(fdp, *head.filename));
    }
    if (fdp.ConsumeIntegralInRange(0, 3) == 0) {
      parameters.push_back("size=" + parameter_value(fdp, header_text(fdp, 8)));
    }
    // Parameters come in any order.
    for (std::size_t i = parameters.size(); i > 1; --i) {
      std::swap(parameters[i - 1], parameters[fdp.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
    }
    std::string value = pick_case(fdp, "form-data");
    for (const auto& parameter : parameters) value += blanks(fdp) + ";" + blanks(fdp) + parameter;
    lines.push_back(pick_case(fdp, "Content-Disposition") + ":" + blanks(fdp) + value + blanks(fdp));
  }
  if (fdp.ConsumeBool()) {
    const std::string value = header_text(fdp, 32);
    head.content_type = trimmed(value);
    lines.push_back(pick_case(fdp, "Content-Type") + ":" + blanks(fdp) + value);
  }
  const int unknown = fdp.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < unknown; ++i) {
    static const char* const names[] = {"X-Other", "Content-Transfer-Encoding", "Content-ID",
                                        "Content-Length"};
    std::string name = fdp.ConsumeBool() ? fdp.PickValueInArray(names) : fdp.ConsumeRandomLengthString(12);
    if (!is_token(name) || same_letters(name, "Content-Type") || same_letters(name, "Content-Disposition")) {
      name = "X-Unknown";
    }
    lines.push_back(pick_case(fdp, name) + ":" + blanks(fdp) + header_text(fdp, 32));
  }
  for (std::size_t i = lines.size(); i > 1; --i) {
    std::swap(lines[i - 1], lines[fdp.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  }
  std::string section;
  for (const auto& line : lines) section += line + "\r\n";
  return section + "\r\n";
}

// Bytes full of delimiter look-alikes, for a part's data or the preamble.
std::string look_alikes(FuzzedDataProvider& fdp, const std::string& boundary) {
  std::string text;
  const int pieces = fdp.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < pieces; ++i) {
    const std::size_t prefix = fdp.ConsumeIntegralInRange<std::size_t>(0, boundary.size());
    static const char* const kBits[] = {"\r\n", "\r", "\n", "--", "-", "\r\n--", "\r\r\n"};
    static const char* const ends[] = {"x", "-", "-x", "\r", "\rx", "\n", "--", " ", "\r\n"};
    switch (fdp.ConsumeIntegralInRange(0, 7)) {
      case 0:
        text += fdp.ConsumeRandomLengthString(32);
        break;
      case 1:
        text += fdp.PickValueInArray(kBits);
        break;
      case 2:
        text += boundary;
        break;
      case 3:
        text += "\r\n--" + boundary.substr(0, prefix);
        break;
      case 4:
        text += "\r\n--" + boundary + fdp.PickValueInArray(ends);
        break;
      case 5:
        text += "--" + boundary + fdp.PickValueInArray(ends);
        break;
      case 6:
        text += std::string(fdp.ConsumeIntegralInRange<std::size_t>(0, 1000), '\r');
        break;
      default:
        text += std::string(fdp.ConsumeIntegralInRange<std::size_t>(0, 1000), static_cast<char>(i));
    }
  }
  return text;
}

// Changes `text` until no delimiter begins in it where it stands between
// `before` and `after`: each CR that begins one (or, for one begun in
// `before`, the first byte of `text`) becomes a NUL, which no delimiter
// holds.
void break_delimiters(std::string& text, std::string_view before, std::string_view after,
                      std::string_view delimiter) {
  std::string joined = std::string(before) + text + std::string(after);
  for (std::size_t at = 0; at < before.size() + text.size(); ++at) {
    if (!delimiter_at(joined, at, delimiter)) continue;
    const std::size_t changed = std::max(at, before.size());
    FUZZ_CHECK(changed < at + delimiter.size(), "the change falls in the delimiter");
    joined[changed] = '\0';
    text[changed - before.size()] = '\0';
  }
}

struct Form {
  std::string boundary;
  std::string body;
  std::vector<Part> parts;  // what must be read
  Status status = Status::done;
  // Where each part's data lies in the body, for the parts read.
  std::vector<std::pair<std::size_t, std::size_t>> data_ranges;
};

std::string make_boundary(FuzzedDataProvider& fdp) {
  static const char* const usual[] = {
      "----WebKitFormBoundary7MA4YWxkTrZu0gW", "a", "-", "--", "a b", "'()+_,-./:=?"};
  std::string boundary;
  if (fdp.ConsumeBool()) {
    boundary = fdp.PickValueInArray(usual);
  } else {
    const std::size_t length = fdp.ConsumeIntegralInRange<std::size_t>(1, 70);
    for (std::size_t i = 0; i < length; ++i) {
      boundary += kBoundaryChars[fdp.ConsumeIntegralInRange<std::size_t>(0, kBoundaryChars.size() - 1)];
    }
    if (boundary.back() == ' ') boundary.back() = '_';
  }
  FUZZ_CHECK(is_valid_boundary(boundary), "a boundary the reader takes");
  return boundary;
}

Form make_form(FuzzedDataProvider& fdp) {
  Form form;
  form.boundary = make_boundary(fdp);
  const std::string delimiter = "\r\n--" + form.boundary;

  struct Made {
    PartHead head;
    std::string section;
    std::string data;
    std::string padding;   // after the delimiter line's boundary
    bool no_data = false;  // written without data: the next delimiter takes the section's last CRLF
  };
  std::vector<Made> made(fdp.ConsumeIntegralInRange(0, 4));
  for (auto& part : made) {
    part.padding = blanks(fdp);
    part.section = header_section(fdp, part.head);
    part.no_data = fdp.ConsumeIntegralInRange(0, 7) == 0;
    if (!part.no_data) part.data = look_alikes(fdp, form.boundary);
  }
  // Now and then a header section at about the limit, grown by an unknown
  // header.
  if (!made.empty() && fdp.ConsumeIntegralInRange(0, 15) == 0) {
    Made& part = made[fdp.ConsumeIntegralInRange<std::size_t>(0, made.size() - 1)];
    const std::size_t target = MultipartReader::max_header_section - 2 + fdp.ConsumeIntegralInRange(0, 4);
    const std::string line_start = "X-Pad: ";
    const std::size_t used = part.section.size() + line_start.size() + 2;
    if (used < target) part.section.insert(0, line_start + std::string(target - used, 'p') + "\r\n");
  }
  const std::string closing_padding = blanks(fdp);
  // What follows each part's data: the next delimiter line.
  const auto after = [&](std::size_t i) {
    return delimiter + (i + 1 < made.size() ? made[i + 1].padding + "\r\n" : "--" + closing_padding);
  };
  // A delimiter may open a part's data: the header section's empty line
  // gives it its CRLF.
  for (std::size_t i = 0; i < made.size(); ++i) break_delimiters(made[i].data, "\r\n", after(i), delimiter);

  // The preamble, when there is one, ends in the CRLF of the first delimiter.
  if (fdp.ConsumeBool()) {
    std::string preamble = look_alikes(fdp, form.boundary);
    const std::string first = delimiter + (made.empty() ? "--" + closing_padding : made[0].padding + "\r\n");
    break_delimiters(preamble, "\r\n", first, delimiter);
    form.body = preamble + "\r\n";
  }
  form.body += "--" + form.boundary;
  for (std::size_t i = 0; i < made.size(); ++i) {
    form.body += made[i].padding + "\r\n";
    if (made[i].section.size() > MultipartReader::max_header_section) {
      form.status = Status::malformed;
      break;
    }
    form.body += made[i].section;
    form.data_ranges.emplace_back(form.body.size(), form.body.size() + made[i].data.size());
    form.body += made[i].no_data ? delimiter.substr(2) : made[i].data + delimiter;
    form.parts.push_back({made[i].head, made[i].data});
  }
  if (form.status == Status::done) {
    form.body += "--" + closing_padding;
    if (fdp.ConsumeBool()) form.body += "\r\n" + look_alikes(fdp, form.boundary);
  } else {
    // The section too large, written out whole, and the rest of a form.
    const Made& part = made[form.parts.size()];
    form.body += part.section + part.data + delimiter + "--";
  }
  return form;
}

// Bytes of part data in the body before `fed`.
std::size_t data_before(const Form& form, std::size_t fed) {
  std::size_t total = 0;
  for (const auto& [begin, end] : form.data_ranges) total += std::min(end, std::max(begin, fed)) - begin;
  return total;
}

void check_model_form(FuzzedDataProvider& fdp) {
  const Form form = make_form(fdp);
  const std::size_t most_held = 4 + form.boundary.size() + 1;  // CRLF "--" boundary, and "-" or CR

  Recorder whole(form.boundary, std::nullopt);
  whole.feed(form.body);
  FUZZ_CHECK(whole.finish() == form.status, "the model's status, fed whole");
  FUZZ_CHECK(whole.parts == form.parts, "the model's parts, fed whole");

  Recorder pieces(form.boundary, std::nullopt);
  const std::size_t largest = fdp.PickValueInArray<std::size_t>({1, 2, 7, 64, 4096});
  for (std::size_t fed = 0; fed < form.body.size();) {
    const std::size_t size = fdp.remaining_bytes() == 0 ? form.body.size() - fed
                                                        : fdp.ConsumeIntegralInRange<std::size_t>(1, largest);
    const Status status = pieces.feed(std::string_view(form.body).substr(fed, size));
    fed = std::min(form.body.size(), fed + size);
    if (status == Status::reading) {
      const std::size_t expected = data_before(form, fed);
      FUZZ_CHECK(pieces.passed <= expected, "no data before it comes");
      FUZZ_CHECK(pieces.passed + most_held >= expected,
                 "no more data held back than could begin a delimiter");
    }
  }
  FUZZ_CHECK(pieces.finish() == form.status, "the model's status, fed in pieces");
  FUZZ_CHECK(pieces.parts == form.parts, "the model's parts, fed in pieces");
}

// ---- The boundary of a Content-Type ----

// A Content-Type made from a boundary, with other parameters around it in any
// order, letter case and spacing, must give that boundary.
void check_made_content_type(FuzzedDataProvider& fdp) {
  const std::string boundary = make_boundary(fdp);
  std::vector<std::string> parameters = {pick_case(fdp, "boundary") + blanks(fdp) + "=" + blanks(fdp) +
                                         parameter_value(fdp, boundary)};
  const int others = fdp.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < others; ++i) {
    std::string name = fdp.ConsumeBool() ? "charset" : fdp.ConsumeRandomLengthString(10);
    if (!is_token(name) || same_letters(name, "boundary")) name = "x-other";
    if (std::any_of(parameters.begin(), parameters.end(), [&](const std::string& p) {
          return same_letters(p.substr(0, name.size() + 1), name + "=");
        })) {
      continue;
    }
    parameters.push_back(pick_case(fdp, name) + "=" + parameter_value(fdp, header_text(fdp, 16)));
  }
  for (std::size_t i = parameters.size(); i > 1; --i) {
    std::swap(parameters[i - 1], parameters[fdp.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  }
  std::string content_type = blanks(fdp) + pick_case(fdp, "multipart/form-data");
  for (const auto& parameter : parameters) content_type += blanks(fdp) + ";" + blanks(fdp) + parameter;
  content_type += blanks(fdp);
  FUZZ_CHECK(multipart_boundary(content_type) == boundary, "the boundary a Content-Type was made with");
}

// Whatever a Content-Type gives is a boundary the reader takes.
void check_any_content_type(std::string_view content_type) {
  const std::optional<std::string> boundary = multipart_boundary(content_type);
  if (!boundary) return;
  FUZZ_CHECK(is_valid_boundary(*boundary), "1 to 70 characters RFC 2046 allows, the last not a space");
  MultipartReader reader(*boundary, {});
}

// ---- The input as a body ----

// The rest of the first line when the body starts with "--", transport
// padding left out, when it is a boundary; else "a".
std::string boundary_of(std::string_view body) {
  if (body.substr(0, 2) == "--") {
    const std::string_view line = body.substr(2, body.find_first_of("\r\n") - 2);
    std::string_view boundary = line;
    while (!boundary.empty() && is_blank(boundary.back())) boundary.remove_suffix(1);
    if (boundary.size() >= 2 && boundary.substr(boundary.size() - 2) == "--") boundary.remove_suffix(2);
    if (is_valid_boundary(boundary)) return std::string(boundary);
  }
  return "a";
}

void check_raw_body(std::string_view body, FuzzedDataProvider& fdp) {
  const std::string boundary = boundary_of(body);
  const std::string delimiter = "\r\n--" + boundary;
  const std::optional<std::size_t> stop_at_part =
      fdp.ConsumeBool() ? std::optional<std::size_t>(fdp.ConsumeIntegralInRange(0, 3)) : std::nullopt;

  Recorder whole(boundary, stop_at_part);
  whole.feed(body);
  const Status status = whole.finish();
  for (const auto& part : whole.parts) {
    for (std::size_t at = 0; at < part.data.size(); ++at) {
      FUZZ_CHECK(!delimiter_at(part.data, at, delimiter), "no whole delimiter in a part's data");
    }
  }

  Recorder pieces(boundary, stop_at_part);
  for (std::size_t fed = 0; fed < body.size();) {
    const std::size_t size =
        fdp.remaining_bytes() == 0 ? body.size() - fed : fdp.ConsumeIntegralInRange<std::size_t>(1, 80);
    pieces.feed(body.substr(fed, size));
    fed += std::min(size, body.size() - fed);
  }
  FUZZ_CHECK(pieces.finish() == status, "the same status in pieces as whole");
  FUZZ_CHECK(pieces.parts == whole.parts, "the same events in pieces as whole");

  if (body.size() <= 4096) {
    Recorder bytes(boundary, stop_at_part);
    for (char c : body) bytes.feed(std::string_view(&c, 1));
    FUZZ_CHECK(bytes.finish() == status, "the same status a byte at a time as whole");
    FUZZ_CHECK(bytes.parts == whole.parts, "the same events a byte at a time as whole");
  }

  // Stopped from the data: nothing after.
  Recorder stopped(boundary, std::nullopt, fdp.ConsumeIntegralInRange<std::size_t>(1, 64));
  stopped.feed(body);
  stopped.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    FuzzedDataProvider fdp(data, size);
    check_model_form(fdp);
  }
  {
    // The piece sizes and stops come from the input's end.
    FuzzedDataProvider fdp(data, size);
    check_raw_body(input, fdp);
  }
  {
    FuzzedDataProvider fdp(data, size);
    check_made_content_type(fdp);
  }
  check_any_content_type(input);
  return 0;
}
