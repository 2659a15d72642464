/*
 * Keeps two switchable output streams, one for diagnostics and one for traces, and sends every
 * line for either through a single locked write.
 */
#include "base/console.hpp"

#include <mutex>

namespace tavrel {
namespace {

std::mutex console_mutex;
std::FILE* diagnostic_stream = stdout;
std::FILE* trace_stream = stderr;

// The lock spans all three calls, because stdio guards each call only by itself.
void write_whole(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void console_line(std::string_view text) { write_whole(diagnostic_stream, text); }

void console_trace(std::string_view text) { write_whole(trace_stream, text); }

void set_console_streams(std::FILE* diagnostics, std::FILE* traces) {
  std::lock_guard lock(console_mutex);
  diagnostic_stream = diagnostics;
  trace_stream = traces;
}

}  // namespace tavrel
