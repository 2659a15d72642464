// The names of normalised copies: the final name a copy is given, and the
// hidden name it is written under until it has passed its check. Pure text
// rules; safe from any thread.
//
// In another folder a copy keeps its source's name (with the copy's
// extension). In the source's own folder it gets the target as a suffix,
// "take 3 (−16 LUFS).wav", written with the minus sign U+2212 as the page
// shows levels. While it is written and checked, it is
// ".<final name>.tavrel-<16 hex digits><extension>": hidden, unpredictable,
// and still ending in the extension that chooses its decoder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::render {

// "−16 LUFS", "−23.5 LUFS", "0 LUFS": the target with at most two decimals.
std::string target_label(double target_lufs);

// The final path of the copy of `source` written into `folder` with
// `extension` (dot included). `in_source_folder` says whether `folder` is
// the source's own folder (the caller knows: it compares the folders on disk).
std::filesystem::path copy_path(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& extension, double target_lufs, bool in_source_folder);

// The hidden name of a copy of `final_name` while it is written, made unique
// by `random` (any 64 bits).
std::string partial_copy_name(const std::string& final_name, const std::string& extension,
                              unsigned long long random);

// True for a name partial_copy_name makes, whatever the final name.
bool is_partial_copy_name(std::string_view name);

// The name a copy that missed its plan is kept under: "<final name>.failed-check".
std::string failed_copy_name(const std::string& final_name);

}  // namespace tavrel::render
