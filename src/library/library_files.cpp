/*
 * Collects audio files from named paths and folders, and reads lists of such paths.
 * find_audio_files decides whether to take, walk or report each path; walk lists one folder and
 * then recurses, adding to the same FoundFiles throughout. A missing path or a folder that cannot
 * be opened becomes a line in problems, and the search goes on. Files are judged by extension, and
 * a path named twice is found twice.
 */
#include "library/library_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "audio/decoding/audio_formats.hpp"
#include "base/failure.hpp"

namespace tavrel::library {
namespace {

namespace fs = std::filesystem;

// Only walk asks this, so a hidden file or folder named outright is still accepted.
bool hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

bool audio_file(const std::string& path) {
  return audio::find_audio_format(audio::audio_file_extension(path)) != nullptr;
}

// The audio files of `folder`, sorted, then those of its subfolders (sorted
// by name) when asked.
void walk(const fs::path& folder, Descent descent, FoundFiles& found) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    found.problems.push_back("cannot read the folder " + folder.string() + ": " + error.message());
    return;
  }
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : entries) {
    if (hidden(entry.path())) continue;
    std::error_code kind_error;
    // Links are tested first because is_directory and is_regular_file follow them, and a link to a
    // folder would otherwise be walked.
    if (entry.is_symlink(kind_error)) {
      // A link to a file counts as the file; a link to a folder is not walked.
      if (entry.is_regular_file(kind_error) && audio_file(entry.path().string())) files.push_back(entry.path());
      continue;
    }
    if (entry.is_directory(kind_error)) {
      folders.push_back(entry.path());
    } else if (entry.is_regular_file(kind_error) && audio_file(entry.path().string())) {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes it repeatable. A folder's own files come before
  // those of its subfolders, so "m/z.flac" precedes "m/a/b.flac".
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& file : files) found.files.push_back(file.string());
  if (descent == Descent::subfolders) {
    for (const fs::path& sub : folders) walk(sub, descent, found);
  }
}

}  // namespace

FoundFiles find_audio_files(const std::vector<std::string>& paths, Descent descent) {
  FoundFiles found;
  for (const std::string& path : paths) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
      found.problems.push_back("not found: " + path);
    } else if (fs::is_directory(status)) {
      found.any_folder = true;
      walk(path, descent, found);
    } else if (!audio_file(path)) {
      found.problems.push_back("not an audio file of a known format: " + path);
    } else {
      found.files.push_back(path);
    }
  }
  return found;
}

std::vector<std::string> read_path_list(std::FILE* list, bool nul_separated) {
  const int end = nul_separated ? '\0' : '\n';
  std::vector<std::string> paths;
  std::string path;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c = std::getc(list); c != EOF; c = std::getc(list)) {
    if (c == end) {
      if (!path.empty()) paths.push_back(std::move(path));
      // A moved-from string has unspecified contents, so it is emptied before the next entry.
      path.clear();
    } else {
      path += static_cast<char>(c);
    }
  }
  // getc returns EOF both at the end and on an error; ferror tells them apart.
  if (std::ferror(list)) throw OtherFailure(std::string("cannot read the file list: ") + std::strerror(errno));
  if (!nul_separated && !path.empty() && path.back() == '\r') path.pop_back();
  // The last entry counts even without a terminator.
  if (!path.empty()) paths.push_back(std::move(path));
  if (!nul_separated) {
    for (std::string& p : paths) {
      // Lists with CRLF line ends leave "x.flac\r" here. A blank line is then a lone "\r", which
      // becomes empty and is erased below. NUL-separated names keep such characters, which may
      // belong to them.
      if (!p.empty() && p.back() == '\r') p.pop_back();
    }
    std::erase_if(paths, [](const std::string& p) { return p.empty(); });
  }
  return paths;
}

}  // namespace tavrel::library
