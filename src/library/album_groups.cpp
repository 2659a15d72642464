/*
 * Sorts files into groups by a key worked out for each, storing indexes into the list rather than
 * names. group_files picks the key function for the mode and group_by applies it, while the single
 * album of all files is built directly. A file that yields no key, or whose key function throws,
 * becomes a group of its own, so one unreadable file does not stop the rest.
 */
#include "library/album_groups.hpp"

#include <filesystem>
#include <map>

#include "base/failure.hpp"
#include "tags/tag_file.hpp"
#include "tags/text_fields.hpp"

namespace tavrel::library {
namespace {

// The first value of `name`, or "".
std::string first_value(const TagLib::PropertyMap& fields, const char* name) {
  const auto found = fields.find(name);
  if (found == fields.end() || found->second.isEmpty()) return "";
  return found->second.front().to8Bit(true);
}

// The grouping key of a file's album tags: none when it has no ALBUM.
std::optional<std::string> album_tag_key(const std::string& file) {
  tags::TagFile tagged(file, tags::StreamAccess::read);
  const TagLib::PropertyMap fields = tags::read_text_fields(tagged).fields;
  const std::string album = first_value(fields, "ALBUM");
  if (album.empty()) return std::nullopt;
  // Without ALBUMARTIST the key is " / " and the album, so such files with equal album titles
  // share a group.
  return first_value(fields, "ALBUMARTIST") + " / " + album;
}

template <typename KeyOf>
Grouping group_by(const std::vector<std::string>& files, KeyOf key_of) {
  Grouping grouping;
  std::map<std::string, std::size_t> index;  // key -> group
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<std::string> key;
    try {
      // If this throws, key stays empty and the file takes the path for files without a key below.
      key = key_of(files[i]);
    } catch (...) {
      grouping.problems.push_back(files[i] + ": cannot read its album tags: " +
                                  describe_current_failure().message);
    }
    if (!key) {
      grouping.groups.push_back(FileGroup{files[i], false, {i}});
      continue;
    }
    // emplace leaves a known key's entry alone; a new key gets the position its group is about to
    // take. Keys a, b, a give group a with members 0 and 2, and group b with member 1.
    const auto [at, added] = index.emplace(*key, grouping.groups.size());
    if (added) grouping.groups.push_back(FileGroup{*key, true, {}});
    grouping.groups[at->second].members.push_back(i);
  }
  return grouping;
}

}  // namespace

const char* album_mode_name(AlbumMode mode) {
  switch (mode) {
    case AlbumMode::none:
      return "none";
    case AlbumMode::all:
      return "all";
    case AlbumMode::folder:
      return "folder";
    case AlbumMode::tags:
      return "tags";
  }
  return "none";
}

std::optional<AlbumMode> parse_album_mode(std::string_view word) {
  for (AlbumMode mode : {AlbumMode::none, AlbumMode::all, AlbumMode::folder, AlbumMode::tags}) {
    if (word == album_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

Grouping group_files(const std::vector<std::string>& files, AlbumMode mode) {
  switch (mode) {
    case AlbumMode::none:
      return group_by(files, [](const std::string&) { return std::optional<std::string>(); });
    case AlbumMode::all: {
      Grouping grouping;
      // An empty list gives no group, rather than an album without members.
      if (files.empty()) return grouping;
      FileGroup all{"all files", true, {}};
      for (std::size_t i = 0; i < files.size(); ++i) all.members.push_back(i);
      grouping.groups.push_back(std::move(all));
      return grouping;
    }
    case AlbumMode::folder:
      return group_by(files, [](const std::string& file) {
        const std::string folder = std::filesystem::path(file).parent_path().string();
        // "a/b/x.flac" gives "a/b" and a bare "x.flac" gives ".". Folders are compared as text, so
        // "a/x.flac" and "./a/y.flac" land in different groups.
        return std::optional<std::string>(folder.empty() ? "." : folder);
      });
    case AlbumMode::tags:
      return group_by(files, album_tag_key);
  }
  return {};
}

}  // namespace tavrel::library
