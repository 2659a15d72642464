#include "tools/escaping_stream.hpp"

#include <stdio.h>

#include <atomic>
#include <cerrno>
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

// The streams' targets live as long as the process, in storage that is never
// freed: the console may write through a stream up to the very end, after
// main has returned, when the C library flushes its streams.
constexpr std::size_t kMostStreams = 8;
Target targets[kMostStreams];
std::atomic<std::size_t> targets_used{0};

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

int close_target(void*) { return 0; }

}  // namespace

std::FILE* open_escaping_stream(std::FILE* target, LineBreaks breaks) {
  const std::size_t slot = targets_used.fetch_add(1);
  if (slot >= kMostStreams) {
    errno = EMFILE;
    return nullptr;
  }
  Target* cookie = &targets[slot];
  *cookie = Target{target, breaks};
  cookie_io_functions_t functions{};
  functions.write = write_escaped;
  functions.close = close_target;
  std::FILE* stream = ::fopencookie(cookie, "w", functions);
  if (stream == nullptr) return nullptr;
  std::setvbuf(stream, nullptr, _IOFBF, kBufferSize);
  return stream;
}

}  // namespace tavrel::tools
