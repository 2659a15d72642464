#include "tools/escaping_stream.hpp"

#include <stdio.h>

#include <string>
#include <string_view>

#include "tools/command_line.hpp"

namespace tavrel::tools {
namespace {

// Big enough that a console line reaches the write function in one piece, so
// no character is cut in two.
constexpr std::size_t kBufferSize = 1 << 16;

struct Target {
  std::FILE* stream;
  LineBreaks breaks;
};

ssize_t write_escaped(void* cookie, const char* data, std::size_t size) {
  const auto* target = static_cast<Target*>(cookie);
  std::string_view text(data, size);
  std::string shown;
  if (target->breaks == LineBreaks::kept) {
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      shown += printable(text.substr(start, end - start));
      if (end < text.size()) shown += '\n';
      start = end + 1;
    }
  } else {
    const bool ends_line = text.ends_with('\n');
    if (ends_line) text.remove_suffix(1);
    shown = printable(text);
    if (ends_line) shown += '\n';
  }
  std::fwrite(shown.data(), 1, shown.size(), target->stream);
  std::fflush(target->stream);
  return static_cast<ssize_t>(size);
}

int close_target(void* cookie) {
  delete static_cast<Target*>(cookie);
  return 0;
}

}  // namespace

std::FILE* open_escaping_stream(std::FILE* target, LineBreaks breaks) {
  auto* cookie = new Target{target, breaks};
  cookie_io_functions_t functions{};
  functions.write = write_escaped;
  functions.close = close_target;
  std::FILE* stream = ::fopencookie(cookie, "w", functions);
  if (stream == nullptr) {
    delete cookie;
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IOFBF, kBufferSize);
  return stream;
}

}  // namespace tavrel::tools
