/*
 * Turns arguments into values, file names and numbers into safe output text, and write failures
 * into an exit status. One UTF-8 decoder underlies both the validity check and the escaping, so
 * the two agree on which bytes are text. The writers return an errno value rather than throwing,
 * and the failure reporter takes that value and gives back the status to exit with. Nothing is
 * kept between calls except the process-wide descriptors and SIGPIPE setting.
 */
#include "tools/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

namespace tavrel::tools {
namespace {

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t sequence_length(std::string_view bytes) {
  // Bytes are read as unsigned, since a signed char of 0x80 or more would fail the range
  // comparisons. The first byte is read unchecked, so `bytes` must not be empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off at the end is invalid, and the loop below relies on this check to stay in
  // bounds.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  // The lead and continuation checks let some bad sequences through, so the decoded value decides:
  // E0 80 80 gives 0, under the 0x800 that three bytes need; ED A0 80 gives the surrogate 0xD800;
  // F4 90 80 80 gives 0x110000.
  const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

void append_hex_escape(std::string& out, const char* prefix, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%02x", prefix, value);
  out += text;
}

// `bytes` with invalid bytes as \xNN and, when `controls`, control characters
// escaped too.
std::string escaped(std::string_view bytes, bool controls) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes);
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (length == 0) {
      append_hex_escape(out, "\\x", lead);
      // Only one byte is dropped, so a valid character right after a broken lead survives: E2 41
      // becomes \xe2 followed by A.
      bytes.remove_prefix(1);
      continue;
    }
    if (controls && length == 1 && (lead < 0x20 || lead == 0x7F)) {
      if (lead == '\n') out += "\\n";
      else if (lead == '\r') out += "\\r";
      else if (lead == '\t') out += "\\t";
      else append_hex_escape(out, "\\x", lead);
    } else if (controls && length == 2 && lead == 0xC2 && static_cast<unsigned char>(bytes[1]) < 0xA0) {
      append_hex_escape(out, "\\u00", static_cast<unsigned char>(bytes[1]) & 0xBF);
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::optional<unsigned> parse_jobs(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring `end` to reach the end of the text refuses trailing characters such as "8x"; an
  // empty text, a sign or a number too large for unsigned sets `error`.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<std::string_view> option_value(std::string_view name, int argc, char** argv, int& i,
                                             bool& missing) {
  const std::string_view argument = argv[i];
  if (argument == name) {
    if (i + 1 >= argc) {
      missing = true;
      // An engaged but empty result tells the caller that the option matched, so `missing` has to
      // be checked before the value is used.
      return std::string_view();
    }
    return std::string_view(argv[++i]);
  }
  // The '=' must follow the name directly, so "--jobsize=2" does not match "--jobs". "--jobs="
  // gives an empty value without setting `missing`.
  if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
    return argument.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  // Continuation bytes (10xxxxxx) are skipped, so the two bytes of "é" count as one column.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t shown = display_width(text);
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t shown = display_width(text);
  return shown >= width ? text : std::string(width - shown, ' ') + text;
}

nlohmann::ordered_json json_level(std::optional<double> value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string utf8_text(std::string_view bytes) { return escaped(bytes, false); }

std::string printable(std::string_view bytes) { return escaped(bytes, true); }

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) append_hex_escape(out, "", c);
  return out;
}

void set_json_name(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes) {
  object[key] = utf8_text(bytes);
  if (!is_utf8(bytes)) object[key + "_bytes"] = hex_bytes(bytes);
}

void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Going upwards matters: open() returns the lowest free descriptor, so it normally lands on
    // `fd` itself and nothing needs moving.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

int write_text(std::FILE* stream, std::string_view text) {
  // Cleared so that an old errno is not reported; a failure that sets none, such as an error flag
  // left on the stream earlier, becomes EIO.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  if (!written || std::fflush(stream) != 0 || std::ferror(stream)) return errno != 0 ? errno : EIO;
  return 0;
}

int write_line(std::FILE* stream, std::string_view text) {
  // Text and line break are joined first so that they go out in a single fwrite.
  std::string line(text);
  line += '\n';
  return write_text(stream, line);
}

int report_output_failure(std::string_view program, std::string_view what, int error) {
  if (error != EPIPE) {
    // A string_view need not end in NUL, so the lengths are passed as precisions.
    std::fprintf(stderr, "%.*s: cannot write %.*s: %s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(what.size()), what.data(), std::strerror(error));
  }
  return kExitOutputFailed;
}

std::string csv_field(const std::string& value) {
  if (value.find_first_of("\",\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  // A quote inside a quoted field is doubled: a"b becomes "a""b".
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csv_text(const std::string& name) {
  // Adds no CSV quoting, so a name holding a comma still needs csv_field.
  if (!name.empty() && std::string_view("=+-@\t\r").find(name[0]) != std::string_view::npos) return "'" + name;
  return name;
}

}  // namespace tavrel::tools
