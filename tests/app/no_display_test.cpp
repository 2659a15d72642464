// Without a display the application says why in one line and ends cleanly.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavrel::testing {
namespace {

TEST(NoDisplay, OneConsoleLineAndExitStatus0) {
  TempFolder folder;
  write_file(folder.path() / "a.wav", "x");
  Child tavrel(program_folder() / "tavrel", {(folder.path() / "a.wav").string()},
               {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  int status = tavrel.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = tavrel.out();
  EXPECT_EQ(out.rfind("Cannot load the window component: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(tavrel.err(), "");
}

}  // namespace
}  // namespace tavrel::testing
