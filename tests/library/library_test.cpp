// A library's files as a run sees them: which files a walk finds and in what
// order, how they fall into albums, and how shards share the albums out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <taglib/tpropertymap.h>

#include "audio_files.hpp"
#include "library/album_groups.hpp"
#include "library/library_files.hpp"
#include "library/shards.hpp"
#include "tags/tag_file.hpp"
#include "tags/text_fields.hpp"
#include "test_support.hpp"

namespace tavrel::library {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Parents are made first because an ofstream creates no folders. The one byte written is not
// audio, so the walk must pick these files by name and not by content.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Works on the text of the paths alone and resolves no links, so linked.flac keeps its own name
// instead of turning into b/02.flac. The order is kept, which lets the comparisons check it too.
std::vector<std::string> relative(const std::vector<std::string>& files, const fs::path& root) {
  std::vector<std::string> names;
  for (const std::string& file : files) names.push_back(fs::path(file).lexically_relative(root).string());
  return names;
}

TEST(LibraryFiles, WalksInNameOrderPassingOverHiddenUnknownAndLinkedFolders) {
  TempFolder folder;
  const fs::path root = folder.path() / "music";
  for (const char* name : {"b/02.flac", "b/01.MP3", "a/track.wav", "a/notes.txt", "a/.hidden.flac",
                           ".cache/x.flac", "a/sub/deep.ogg", "top.opus", "cover.jpg"}) {
    touch(root / name);
  }
  fs::create_directory_symlink(root, root / "a" / "loop");  // a link back up: never followed
  fs::create_symlink(root / "b" / "02.flac", root / "linked.flac");

  // A link to a file counts as a file here, while the folders a, b and .cache are not entered and
  // cover.jpg is passed over without a problem.
  const FoundFiles only_top = find_audio_files({root.string()}, Descent::this_folder);
  EXPECT_EQ(relative(only_top.files, root), (std::vector<std::string>{"linked.flac", "top.opus"}));
  EXPECT_TRUE(only_top.any_folder);

  const FoundFiles all = find_audio_files({root.string()}, Descent::subfolders);
  // A folder's own files come before those of its subfolders: top.opus precedes a/track.wav
  // although "a" sorts before "top".
  EXPECT_EQ(relative(all.files, root), (std::vector<std::string>{"linked.flac", "top.opus", "a/track.wav",
                                                                 "a/sub/deep.ogg", "b/01.MP3", "b/02.flac"}));
  EXPECT_TRUE(all.problems.empty());

  // Paths named outright are held to more than those met on a walk: the picture and the absent
  // file each give a problem. The good file is still returned, and with no folder among the
  // arguments any_folder stays false.
  const FoundFiles named =
      find_audio_files({(root / "cover.jpg").string(), (root / "gone.flac").string(), (root / "b/02.flac").string()},
                       Descent::subfolders);
  EXPECT_EQ(named.files, (std::vector<std::string>{(root / "b/02.flac").string()}));
  EXPECT_EQ(named.problems.size(), 2u);
  EXPECT_FALSE(named.any_folder);
}

TEST(LibraryFiles, ReadsListsByLineOrByNul) {
  struct Case {
    const char* name;
    std::string bytes;
    bool nul;
    std::vector<std::string> paths;
  };
  // The last case gives its length, 13 + 1 + 5 + 1 = 20 bytes, because a string built from the
  // bare literal would end at the first NUL. The first case shows that an empty line yields no
  // path.
  const Case cases[] = {
      {"lines", "a.flac\nb c.mp3\n\n", false, {"a.flac", "b c.mp3"}},
      {"CRLF and no final break", "a.flac\r\nb.wav", false, {"a.flac", "b.wav"}},
      {"NUL keeps line breaks in names", std::string("new\nline.flac\0b.wav\0", 20), true,
       {"new\nline.flac", "b.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream reads straight from the string's bytes, so c.bytes must outlive it. It is opened
    // for reading only, which is why casting away const does no harm.
    std::FILE* list = fmemopen(const_cast<char*>(c.bytes.data()), c.bytes.size(), "rb");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(read_path_list(list, c.nul), c.paths);
    std::fclose(list);
  }
}

TEST(Shards, ParseAndShareEveryKeyExactlyOnce) {
  // The index counts from 1 up to the number of shards, so 0/2 and 3/2 both fall outside.
  for (const char* bad : {"0/2", "3/2", "1/0", "1", "a/2", "1/2/3", "-1/2", "", "1/"}) {
    EXPECT_FALSE(parse_shard(bad)) << bad;
  }
  ASSERT_TRUE(parse_shard("2/3"));
  EXPECT_EQ(parse_shard("2/3")->index, 2u);

  // Each key is offered to all n shards. A count of 0 would mean an album that every run leaves
  // out, and 2 an album handled twice.
  for (unsigned n : {1u, 2u, 3u, 7u}) {
    std::vector<int> taken(500, 0);
    for (unsigned k = 1; k <= n; ++k) {
      for (int key = 0; key < 500; ++key) {
        if (in_shard("music/album " + std::to_string(key), Shard{k, n})) ++taken[static_cast<std::size_t>(key)];
      }
    }
    for (int count : taken) EXPECT_EQ(count, 1) << n << " shards";
  }
}

// A null artist or album leaves that field out instead of writing it empty. UTF-8 is named because
// TagLib takes plain char strings as Latin-1, which would turn the é into two characters.
void tag(const std::string& path, const char* artist, const char* album) {
  tags::TagFile file(path, tags::StreamAccess::read_write);
  TagLib::PropertyMap fields;
  if (artist) fields.insert("ALBUMARTIST", TagLib::StringList(TagLib::String(artist, TagLib::String::UTF8)));
  if (album) fields.insert("ALBUM", TagLib::StringList(TagLib::String(album, TagLib::String::UTF8)));
  tags::write_text_fields(file, fields);
  file.save(tags::Id3v2Version::v4);
}

TEST(AlbumGroups, ByFolderByTagsOrAll) {
  TempFolder folder;
  fs::create_directories(folder.path() / "disc 1");
  fs::create_directories(folder.path() / "disc 2");
  const std::vector<float> tone = testing::sine(440, 44100, 4410, {0.1});
  const std::vector<std::string> files = {folder.file("disc 1/01.flac"), folder.file("disc 1/02.flac"),
                                          folder.file("disc 2/01.flac"), folder.file("disc 2/02.flac"),
                                          folder.file("disc 2/bonus.flac")};
  for (const std::string& file : files) testing::write_sound_file(file, tone, 1, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  // The first four share their tags across both folders, so grouping by tags joins what grouping
  // by folder splits. The fifth has an artist but no album.
  for (int i = 0; i < 4; ++i) tag(files[static_cast<std::size_t>(i)], "Ané", "Two Discs");
  tag(files[4], "Ané", nullptr);

  struct Case {
    AlbumMode mode;
    std::vector<std::vector<std::size_t>> members;
    std::vector<bool> album;
  };
  // Members are indexes into files. Under tags, file 4 has no album name to group by, so it forms
  // a group of one that does not count as an album.
  const Case cases[] = {
      {AlbumMode::none, {{0}, {1}, {2}, {3}, {4}}, {false, false, false, false, false}},
      {AlbumMode::all, {{0, 1, 2, 3, 4}}, {true}},
      {AlbumMode::folder, {{0, 1}, {2, 3, 4}}, {true, true}},
      {AlbumMode::tags, {{0, 1, 2, 3}, {4}}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(album_mode_name(c.mode));
    const Grouping grouping = group_files(files, c.mode);
    EXPECT_TRUE(grouping.problems.empty());
    // This has to stop the test on a mismatch, since the loop below indexes groups by the expected
    // count.
    ASSERT_EQ(grouping.groups.size(), c.members.size());
    for (std::size_t g = 0; g < c.members.size(); ++g) {
      EXPECT_EQ(grouping.groups[g].members, c.members[g]);
      EXPECT_EQ(grouping.groups[g].album, c.album[g]);
    }
  }
  EXPECT_EQ(group_files(files, AlbumMode::tags).groups[0].key, "Ané / Two Discs");

  // A file whose tags cannot be read stands alone, and says so.
  std::ofstream(folder.file("broken.flac")) << "not audio";
  const Grouping broken = group_files({folder.file("broken.flac")}, AlbumMode::tags);
  EXPECT_EQ(broken.problems.size(), 1u);
  ASSERT_EQ(broken.groups.size(), 1u);
  EXPECT_FALSE(broken.groups[0].album);
}

}  // namespace
}  // namespace tavrel::library
