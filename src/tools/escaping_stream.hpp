// A stdio stream that passes what is written to it on to another stream with
// control characters and bytes that are not UTF-8 escaped, as printable()
// shows them. The programs point the console's lines at one, so that a file
// name in a line from the layers below can neither drive the terminal nor
// break the line. Each stream is as thread-safe as stdio: writes lock it.
#pragma once

#include <cstdio>

namespace tavrel::tools {

// How an escaping stream treats line breaks.
enum class LineBreaks {
  // Each flush is one line: its last line break is kept, any before it is
  // shown as \n. For the console's lines, which are flushed one by one.
  one_line_per_flush,
  // Line breaks pass unchanged: for text that spans lines, such as traces.
  kept,
};

// A stream writing escaped text to `target`, which must outlive it; none when
// the stream cannot be made (errno says why; a process has at most eight). Whether a write reached
// `target` shows in `target`'s error indicator; the escaping stream itself
// never reports a failure, as the console's lines are not results.
std::FILE* open_escaping_stream(std::FILE* target, LineBreaks breaks);

}  // namespace tavrel::tools
