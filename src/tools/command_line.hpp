// What the command-line programs share: reading their options, the pieces of
// their tables and JSON lines, how they show file names, and how they write
// their results and report a failed write. Pure apart from the writing
// functions, which write to the stream given; thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::tools {

// The exit status of every program whose results could not be written.
constexpr int kExitOutputFailed = 3;

// A --jobs value: a whole number of at least 1; none for anything else.
std::optional<unsigned> parse_jobs(std::string_view text);

// The value of an option given as "--name VALUE" or "--name=VALUE"; none
// when `argv[i]` is not that option. Moves `i` past a separate value; sets
// `missing` when the value is absent.
std::optional<std::string_view> option_value(std::string_view name, int argc, char** argv, int& i,
                                             bool& missing);

// Display width of UTF-8 text: one column per code point.
std::size_t display_width(std::string_view text);

// `text` filled with blanks to `width` columns, after it or before it.
std::string pad_right(const std::string& text, std::size_t width);
std::string pad_left(const std::string& text, std::size_t width);

// A level in JSON: the number, or null when there is none.
nlohmann::ordered_json json_level(std::optional<double> value);

// Whether `bytes` is valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: valid text unchanged, each byte that is not part of
// a valid sequence written as the four characters \xNN (two lowercase hex
// digits). What JSON and CSV show of a file name.
std::string utf8_text(std::string_view bytes);

// `bytes` for a terminal: as utf8_text, and every control character as an
// escape: \n, \r and \t, the other C0 controls and DEL as \xNN, the C1
// controls (U+0080 to U+009F) as \u0080 to \u009f. What tables and stderr show
// of a file name or a message holding one.
std::string printable(std::string_view bytes);

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& value);

// A name that a spreadsheet would run as a formula (starting with = + - @,
// a tab or a carriage return), written as text behind a quote mark.
std::string csv_text(const std::string& name);

// Every byte of `bytes` as two lowercase hex digits.
std::string hex_bytes(std::string_view bytes);

// Sets `object[key]` to the name `bytes` as utf8_text, and when that is not
// the exact bytes, also `object[key + "_bytes"]` to hex_bytes of them.
void set_json_name(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes);

// Makes sure descriptors 0, 1 and 2 are open, so that a file the program opens
// later never takes the place of a closed stdout. One that was closed is
// opened on /dev/null for reading only, so writing to it still fails. Call at
// the start of main, before any thread runs.
void keep_standard_descriptors();

// Makes writing to a reader that went away fail with EPIPE instead of ending
// the process, so the program can stop in order. Call at the start of main.
void ignore_broken_pipes();

// Writes `text` and a line break to `stream` and flushes it. The errno of the
// failure, or 0 when everything reached the stream's file.
int write_line(std::FILE* stream, std::string_view text);

// Writes `text` as it is to `stream` and flushes it; the errno as write_line.
int write_text(std::FILE* stream, std::string_view text);

// The one stderr line of a failed write: "PROGRAM: cannot write WHAT:
// REASON". Nothing for EPIPE: the reader stopped reading on purpose (as
// `| head` does). Returns kExitOutputFailed.
int report_output_failure(std::string_view program, std::string_view what, int error);

}  // namespace tavrel::tools
