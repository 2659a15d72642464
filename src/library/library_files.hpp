// The audio files a library run works on: those named, those in named
// folders (with their subfolders when asked), and those listed in a file.
// An audio file is one whose extension is in the format table; hidden files
// and folders (a name starting with ".": our own partial copies among them)
// are passed over. Symbolic links to folders are not followed, so a link
// loop cannot make a walk endless; links to files are taken.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tavrel::library {

enum class Descent { this_folder, subfolders };

struct FoundFiles {
  std::vector<std::string> files;     // in a stable order: each folder's files sorted by name
  std::vector<std::string> problems;  // one line each: a path that is missing, unreadable or not audio
  bool any_folder = false;            // whether a folder was walked
};

// The audio files under `paths`, in their order. A named file is taken when
// it is an audio file, and is a problem otherwise; a named folder gives its
// audio files, sorted, and its subfolders' after them with `subfolders`.
FoundFiles find_audio_files(const std::vector<std::string>& paths, Descent descent);

// The paths listed in `list` (a file or stdin), one per line or, with
// `nul_separated`, ended by NUL bytes; empty entries are left out. Throws
// OtherFailure when reading fails.
std::vector<std::string> read_path_list(std::FILE* list, bool nul_separated);

}  // namespace tavrel::library
