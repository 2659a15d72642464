// Albums: which files are measured together for one album gain. The mode is
// chosen up front: no albums (every file on its own), all files as one
// album, each folder an album, or the files that share ALBUMARTIST and ALBUM
// tags (a two-disc album kept in two folders stays one album).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::library {

enum class AlbumMode { none, all, folder, tags };

// "none", "all", "folder", "tags"; and the mode of such a word, if any.
const char* album_mode_name(AlbumMode mode);
std::optional<AlbumMode> parse_album_mode(std::string_view word);

struct FileGroup {
  // What names the group for sharding and in results: the folder, the
  // album artist and album ("Artist / Album"), or the file itself.
  std::string key;
  bool album = false;                // whether its files get album values
  std::vector<std::size_t> members;  // indexes into the files, in their order
};

struct Grouping {
  std::vector<FileGroup> groups;  // in the order of their first file
  // Files whose tags could not be read to group them by tags, one line
  // each; each such file is a group of its own, without album values.
  std::vector<std::string> problems;
};

// Groups `files` as `mode` says. With AlbumMode::tags, a file without an
// ALBUM tag is a group of its own, without album values; the files of an
// album keep their order.
Grouping group_files(const std::vector<std::string>& files, AlbumMode mode);

}  // namespace tavrel::library
