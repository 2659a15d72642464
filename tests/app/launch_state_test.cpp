// Which launch arguments become opened files, and how their paths are written.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/launch_state.hpp"
#include "test_support.hpp"

namespace tavrel::app {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A folder of files and links to name on a command line; the working folder
// and HOME point into it while a case runs.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(folder_.path());
    for (const char* name : {"Song.WAV", "a.wav", "a.tar.ogg", ".hidden.wav", ".wav", "..wav",
                             "README", "x.wma", "Loud.FlAc", "sub/b.mp3", "set.wav/notes",
                             "home/x.flac", "~nosuchuser-tavrel/c.aiff", "Take 1 (final).m4a"}) {
      fs::create_directories((root_ / name).parent_path());
      testing::write_file(root_ / name, "not audio at all");
    }
    fs::create_directory(root_ / "take.mp3");
    fs::create_symlink(root_ / "a.wav", root_ / "link.wav");
    fs::create_symlink(root_ / "sub", root_ / "dirlink.wav");
    fs::create_symlink(root_ / "gone.wav", root_ / "dangling.wav");

    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    const char* home = std::getenv("HOME");
    if (home != nullptr) old_home_ = home;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }

  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    OPENED_FILES.clear();
  }

  std::vector<std::string> capture(const std::vector<std::string>& arguments) {
    OPENED_FILES.clear();
    std::vector<const char*> argv{"tavrel"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    capture_opened_files(static_cast<int>(argv.size()), argv.data());
    return OPENED_FILES;
  }

  TempFolder folder_;
  fs::path root_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

TEST_F(CaptureTest, AdmitsRegularAudioFilesAsAbsoluteNormalisedPaths) {
  const std::string r = root_.string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, {}},
      {"relative name keeps its letter case", {"Song.WAV"}, {r + "/Song.WAV"}},
      {"mixed-case extension", {"Loud.FlAc"}, {r + "/Loud.FlAc"}},
      {"last dot decides; a leading dot is part of the name",
       {"a.tar.ogg", ".hidden.wav"},
       {r + "/a.tar.ogg", r + "/.hidden.wav"}},
      {"nothing but dots before the last dot: no extension", {".wav", "..wav"}, {}},
      {"no dot at all", {"README"}, {}},
      {"directory with an audio extension", {"take.mp3"}, {}},
      {"final component without a dot inside a *.wav folder", {"set.wav/notes"}, {}},
      {"unsupported extension", {"x.wma"}, {}},
      {"missing file", {"missing.wav"}, {}},
      {"empty argument", {""}, {}},
      {"same file twice, duplicates kept in order",
       {"a.wav", "./a.wav"},
       {r + "/a.wav", r + "/a.wav"}},
      {"order of arguments kept, refused ones dropped",
       {"sub/b.mp3", "README", "a.wav"},
       {r + "/sub/b.mp3", r + "/a.wav"}},
      {"spaces and brackets untouched", {"Take 1 (final).m4a"}, {r + "/Take 1 (final).m4a"}},
      {"home folder of the current user", {"~/x.flac"}, {r + "/home/x.flac"}},
      {"unknown user: the tilde stays literal",
       {"~nosuchuser-tavrel/c.aiff"},
       {r + "/~nosuchuser-tavrel/c.aiff"}},
      {"link to a file admitted under its own name", {"link.wav"}, {r + "/link.wav"}},
      {"link to a folder, dangling link", {"dirlink.wav", "dangling.wav"}, {}},
      {"dot-dot and dot removed lexically",
       {"sub/../a.wav", "sub/./../sub//b.mp3", r + "/sub/../Song.WAV"},
       {r + "/a.wav", r + "/sub/b.mp3", r + "/Song.WAV"}},
      {"dot-dot at the root is dropped", {"/../.." + r + "/a.wav"}, {r + "/a.wav"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture(c.arguments), c.expected) << c.what;
  }
}

TEST_F(CaptureTest, WithoutHomeTheTildeIsThePasswdHome) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || !fs::is_directory(entry->pw_dir)) {
    GTEST_SKIP() << "the user running the tests has no home folder";
  }
  ::unsetenv("HOME");
  // Climbing out of that home reaches the root, from where the file is named.
  std::vector<std::string> captured = capture({"~/../../../../../../.." + root_.string() + "/a.wav"});
  EXPECT_EQ(captured, std::vector<std::string>{root_.string() + "/a.wav"});
}

}  // namespace
}  // namespace tavrel::app
