// What the command-line programs share: reading their options, and the
// pieces of their tables and JSON lines. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::tools {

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

}  // namespace tavrel::tools
