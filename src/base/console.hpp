// The console: diagnostic lines on standard output, traces on standard error.
//
// Every write is whole and happens under one process-wide lock, so lines from
// concurrent request threads never interleave inside a line. Thread-safe.
#pragma once

#include <cstdio>
#include <string_view>

namespace tavrel {

// Writes `text` and a line break to the diagnostic stream (stdout by
// default), then flushes. `text` may span several lines.
void console_line(std::string_view text);

// Writes `text` and a line break to the trace stream (stderr by default).
void console_trace(std::string_view text);

// Points the two streams elsewhere; tavrel-measure sends diagnostics to stderr
// so that its stdout stays machine-readable. Call before any thread writes.
void set_console_streams(std::FILE* diagnostics, std::FILE* traces);

}  // namespace tavrel
