#include "server/multipart_form.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "server/http_message.hpp"

namespace tavrel::server {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character of an HTTP token (RFC 9110, section 5.6.2).
bool is_token_char(char c) {
  return is_letter(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// A character RFC 2046 allows in a boundary.
bool is_boundary_char(char c) {
  return is_letter(c) || is_digit(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool is_valid_boundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), is_boundary_char);
}

struct Parameter {
  std::string name;  // in lower case
  std::string value;
};

// The parameters that follow a media type or a disposition type:
// *( OWS ";" OWS name OWS "=" OWS value ) OWS, each value a token or a quoted
// string with backslash escapes. None when the text does not read so, or
// names a parameter twice.
std::optional<std::vector<Parameter>> read_parameters(std::string_view text) {
  std::vector<Parameter> parameters;
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && is_blank(text[at])) ++at;
  };
  const auto take_token = [&] {
    const std::size_t start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    return text.substr(start, at - start);
  };
  while (true) {
    skip_blanks();
    if (at == text.size()) return parameters;
    if (text[at] != ';') return std::nullopt;
    ++at;
    skip_blanks();
    Parameter parameter;
    const std::string_view name = take_token();
    if (name.empty()) return std::nullopt;
    std::transform(name.begin(), name.end(), std::back_inserter(parameter.name), lower);
    skip_blanks();
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    skip_blanks();
    if (at < text.size() && text[at] == '"') {
      for (++at;; ++at) {
        if (at == text.size()) return std::nullopt;
        if (text[at] == '"') break;
        if (text[at] == '\\' && ++at == text.size()) return std::nullopt;
        parameter.value += text[at];
      }
      ++at;
    } else {
      parameter.value = take_token();
      if (parameter.value.empty()) return std::nullopt;
    }
    for (const auto& earlier : parameters) {
      if (earlier.name == parameter.name) return std::nullopt;
    }
    parameters.push_back(std::move(parameter));
  }
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// An extended parameter value (RFC 8187): charset "'" [ language ] "'" and
// the value, percent-encoded, given in UTF-8. None when it does not read so
// or its character set is neither UTF-8 nor ISO-8859-1.
std::optional<std::string> decode_extended_value(std::string_view text) {
  const std::size_t first_quote = text.find('\'');
  const std::size_t second_quote =
      first_quote == std::string_view::npos ? first_quote : text.find('\'', first_quote + 1);
  if (second_quote == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(0, first_quote);
  const bool latin1 = same_name(charset, "iso-8859-1");
  if (!latin1 && !same_name(charset, "utf-8")) return std::nullopt;
  const std::string_view encoded = text.substr(second_quote + 1);
  std::string value;
  for (std::size_t at = 0; at < encoded.size(); ++at) {
    unsigned char byte = static_cast<unsigned char>(encoded[at]);
    if (byte == '%') {
      if (encoded.size() - at < 3) return std::nullopt;
      const int high = hex_value(encoded[at + 1]), low = hex_value(encoded[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = static_cast<unsigned char>(high * 16 + low);
      at += 2;
    } else if (!is_letter(encoded[at]) && !is_digit(encoded[at]) &&
               std::string_view("!#$&+-.^_`|~").find(encoded[at]) == std::string_view::npos) {
      return std::nullopt;
    }
    if (latin1 && byte >= 0x80) {
      value += static_cast<char>(0xC0 | byte >> 6);
      value += static_cast<char>(0x80 | (byte & 0x3F));
    } else {
      value += static_cast<char>(byte);
    }
  }
  return value;
}

// Reads a Content-Disposition value into `head`; the problem, or empty.
std::string read_disposition(std::string_view value, PartHead& head) {
  const std::size_t semicolon = value.find(';');
  if (!same_name(trimmed(value.substr(0, semicolon)), "form-data")) {
    return "a part's Content-Disposition is not form-data";
  }
  const auto parameters = semicolon == std::string_view::npos ? std::vector<Parameter>()
                                                              : read_parameters(value.substr(semicolon));
  if (!parameters) return "a part's Content-Disposition parameters cannot be read";
  std::optional<std::string> extended_filename;
  for (const auto& parameter : *parameters) {
    if (parameter.name == "name") {
      head.name = parameter.value;
    } else if (parameter.name == "filename") {
      head.filename = parameter.value;
    } else if (parameter.name == "filename*") {
      extended_filename = decode_extended_value(parameter.value);
      if (!extended_filename) return "a part's filename* cannot be decoded";
    }
  }
  if (!head.filename) head.filename = std::move(extended_filename);
  return {};
}

// Reads a header section (lines ending in CRLF, the last one empty) into
// `head`; the problem, or empty.
std::string read_part_head(std::string_view section, PartHead& head) {
  bool disposition_seen = false, type_seen = false;
  while (true) {
    const std::size_t line_end = section.find("\r\n");
    const std::string_view line = section.substr(0, line_end);
    section.remove_prefix(line_end + 2);
    if (line.empty()) return {};
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "a part's header line holds a bare CR or LF, or a NUL";
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a part's header line has no colon";
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return "a part's header name is not a token";
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_name(name, "Content-Disposition")) {
      if (std::exchange(disposition_seen, true)) return "a part has two Content-Disposition headers";
      if (std::string problem = read_disposition(value, head); !problem.empty()) return problem;
    } else if (same_name(name, "Content-Type")) {
      if (std::exchange(type_seen, true)) return "a part has two Content-Type headers";
      head.content_type = value;
    }
  }
}

// How the bytes at a CR relate to the delimiter.
enum class Match {
  none,     // no delimiter starts here
  partial,  // the bytes end before it can be told
  line,     // a whole delimiter line, CRLF included
  padded,   // a delimiter and a blank: a delimiter line, its end still to be read
  closing,  // the closing delimiter
};

struct Found {
  Match match;
  std::size_t length;  // of what was matched, when it is a delimiter
};

// What `size` bytes starting with a CR are: `delimiter` is CRLF "--" boundary.
Found match_delimiter(std::string_view delimiter, const char* data, std::size_t size) {
  const std::size_t length = delimiter.size();
  if (std::memcmp(data, delimiter.data(), std::min(size, length)) != 0) return {Match::none, 0};
  if (size <= length) return {Match::partial, 0};
  const char next = data[length];
  if (is_blank(next)) return {Match::padded, length + 1};
  if (next != '-' && next != '\r') return {Match::none, 0};
  if (size == length + 1) return {Match::partial, 0};
  if (next == '-') return data[length + 1] == '-' ? Found{Match::closing, length + 2} : Found{Match::none, 0};
  return data[length + 1] == '\n' ? Found{Match::line, length + 2} : Found{Match::none, 0};
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos ||
      !same_name(trimmed(content_type.substr(0, semicolon)), "multipart/form-data")) {
    return std::nullopt;
  }
  const auto parameters = read_parameters(content_type.substr(semicolon));
  if (!parameters) return std::nullopt;
  for (const auto& parameter : *parameters) {
    if (parameter.name == "boundary" && is_valid_boundary(parameter.value)) return parameter.value;
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary, Events events)
    : delimiter_("\r\n--" + boundary), events_(std::move(events)) {
  if (!is_valid_boundary(boundary)) {
    throw ValueFailure(
        "a multipart boundary must be 1 to 70 characters that RFC 2046 allows, the last not a space");
  }
}

MultipartReader::Status MultipartReader::feed(const char* data, std::size_t size) {
  // Held bytes are read again with the start of the piece behind them, until
  // what they began is told.
  while (status_ == Status::reading && !held_.empty() && size > 0) {
    const std::size_t held = held_.size();
    const std::size_t joined = std::min(size, delimiter_.size() + 2);
    held_.append(data, joined);
    const std::size_t used = take_all(held_.data(), held_.size());
    if (used >= held) {
      // The rest is read in place, from the first byte not used.
      held_.clear();
      data += used - held;
      size -= used - held;
      break;
    }
    held_.erase(0, used);
    data += joined;
    size -= joined;
  }
  if (status_ == Status::reading && size > 0) {
    const std::size_t used = take_all(data, size);
    if (status_ == Status::reading) held_.assign(data + used, size - used);
  }
  if (status_ != Status::reading) {
    // Nothing more is read.
    held_ = std::string();
    section_ = std::string();
  }
  return status_;
}

MultipartReader::Status MultipartReader::finish() {
  if (status_ != Status::reading) return status_;
  switch (stage_) {
    case Stage::preamble:
      end(Status::malformed, "the body ended before its first delimiter");
      break;
    case Stage::headers:
      end(Status::malformed, "the body ended inside a part's header section");
      break;
    default:
      end(Status::malformed, "the body ended before its closing delimiter");
  }
  return status_;
}

std::size_t MultipartReader::take_all(const char* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && status_ == Status::reading) {
    const std::size_t taken = take(data + used, size - used);
    if (taken == 0) break;  // held back
    used += taken;
  }
  return used;
}

std::size_t MultipartReader::take(const char* data, std::size_t size) {
  switch (stage_) {
    case Stage::preamble:
    case Stage::data:
      return take_preamble_or_data(data, size);
    case Stage::line_end:
    case Stage::line_end_newline:
      return take_line_end(data, size);
    case Stage::headers:
      return take_headers(data, size);
  }
  return 0;
}

std::size_t MultipartReader::take_preamble_or_data(const char* data, std::size_t size) {
  const auto read_delimiter = [this](Match match) {
    if (match == Match::line) {
      stage_ = Stage::headers;
      section_.clear();
    } else if (match == Match::padded) {
      stage_ = Stage::line_end;
    } else {
      end(Status::done);
    }
  };
  if (line_start_) {
    // A delimiter that opens the body, or comes right after a header section
    // (whose empty line's CRLF is then its own), needs no CRLF before it.
    const Found found = match_delimiter(std::string_view(delimiter_).substr(2), data, size);
    if (found.match == Match::partial) return 0;
    line_start_ = false;
    if (found.match != Match::none) {
      read_delimiter(found.match);
      return found.length;
    }
  }
  // The bytes before the next delimiter are data (or preamble) in one go.
  for (std::size_t from = 0;;) {
    const void* whole = ::memmem(data + from, size - from, delimiter_.data(), delimiter_.size());
    std::size_t start = size;
    if (whole != nullptr) {
      start = static_cast<std::size_t>(static_cast<const char*>(whole) - data);
    } else {
      // None whole: one may begin at a CR among the last bytes.
      const std::size_t tail = std::max(from, size - std::min(size, delimiter_.size() - 1));
      for (const void* cr = std::memchr(data + tail, '\r', size - tail); cr != nullptr;) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
        if (std::memcmp(data + at, delimiter_.data(), size - at) == 0) {
          start = at;
          break;
        }
        cr = std::memchr(data + at + 1, '\r', size - at - 1);
      }
    }
    if (start == size) {
      pass_data(data, size);
      return size;
    }
    const Found found = match_delimiter(delimiter_, data + start, size - start);
    if (found.match == Match::none) {
      from = start + 1;
      continue;
    }
    if (!pass_data(data, start) || found.match == Match::partial) return start;
    read_delimiter(found.match);
    return start + found.length;
  }
}

std::size_t MultipartReader::take_line_end(const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) {
    const char c = data[at];
    if (stage_ == Stage::line_end && is_blank(c)) continue;
    if (stage_ == Stage::line_end && c == '\r') {
      stage_ = Stage::line_end_newline;
    } else if (stage_ == Stage::line_end_newline && c == '\n') {
      stage_ = Stage::headers;
      section_.clear();
      return at + 1;
    } else {
      end(Status::malformed, "a delimiter line holds more than blanks after its boundary");
      return at;
    }
  }
  return size;
}

std::size_t MultipartReader::take_headers(const char* data, std::size_t size) {
  const std::size_t before = section_.size();
  const std::size_t taken = std::min(size, max_header_section - before);
  section_.append(data, taken);
  // The section ends with its first empty line: at its start, or after the
  // CRLF of a line. None ended in what was there before.
  std::size_t section_end = std::string::npos;
  if (section_.starts_with("\r\n")) {
    section_end = 2;
  } else if (const std::size_t at = section_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
             at != std::string::npos) {
    section_end = at + 4;
  }
  if (section_end == std::string::npos) {
    if (section_.size() == max_header_section) {
      end(Status::malformed,
          "a part's header section is larger than " + std::to_string(max_header_section / 1024) + " KiB");
    }
    return taken;
  }
  section_.resize(section_end);
  begin_part();
  return section_end - before;
}

void MultipartReader::begin_part() {
  PartHead head;
  if (std::string problem = read_part_head(section_, head); !problem.empty()) {
    end(Status::malformed, std::move(problem));
    return;
  }
  section_.clear();
  stage_ = Stage::data;
  line_start_ = true;
  if (events_.part_begins && !events_.part_begins(head)) end(Status::stopped);
}

bool MultipartReader::pass_data(const char* data, std::size_t size) {
  if (stage_ != Stage::data || size == 0 || !events_.part_data) return true;
  if (events_.part_data(data, size)) return true;
  end(Status::stopped);
  return false;
}

void MultipartReader::end(Status status, std::string problem) {
  status_ = status;
  problem_ = std::move(problem);
}

}  // namespace tavrel::server
