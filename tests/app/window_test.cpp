// The real application under a private Xvfb: the main window on the service,
// the error window when the service cannot start, and closing either.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "x11_support.hpp"

namespace tavrel::testing {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"DISPLAY", display_.name()}, {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // Waits for the program's viewable window with this title.
  Window await_window(Child& program, const std::string& title) {
    std::optional<Window> window;
    bool shown = eventually([&] {
      window = display_.find_window(title);
      return window.has_value() || program.poll().has_value();
    });
    if (!shown || !window) {
      ADD_FAILURE() << "no window \"" << title << "\"; stdout:\n"
                    << program.out() << "\nstderr:\n"
                    << program.err();
      return 0;
    }
    return *window;
  }

  void expect_size(Window window, std::pair<int, int> expected) {
    eventually([&] { return display_.size(window) == expected; });
    EXPECT_EQ(display_.size(window), expected);
  }

  void close_and_expect_exit_0(Child& program, Window window) {
    display_.request_close(window);
    int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << program.err();
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }

  VirtualDisplay display_;
};

TEST_F(WindowTest, MainWindowHasItsSizeAndMinimumAndClosingEndsTheProcess) {
  TempFolder folder;
  Child tavrel(program_folder() / "tavrel", {}, environment());
  Window window = await_window(tavrel, "Tavrel");
  ASSERT_NE(window, 0u);
  expect_size(window, {950, 850});
  EXPECT_EQ(display_.minimum_size(window), std::make_pair(700, 600));
  close_and_expect_exit_0(tavrel, window);
  EXPECT_EQ(tavrel.out().find("Error:"), std::string::npos) << tavrel.out();
}

TEST_F(WindowTest, FailedServiceShowsTheErrorWindowAndTheFailureLine) {
  // The service's set-up throws at once (see failing_start_main.cpp).
  Child failing(program_folder() / "tavrel_failing_start", {}, environment());
  Window window = await_window(failing, "Tavrel - Error");
  ASSERT_NE(window, 0u);
  expect_size(window, {800, 600});
  std::optional<std::pair<int, int>> minimum = display_.minimum_size(window);
  if (minimum) {
    EXPECT_LT(minimum->first, 700);
    EXPECT_LT(minimum->second, 600);
  }
  // The console line carries the failure's own message, then its trace.
  EXPECT_NE(failing.out().find("Error: cannot bind <127.0.0.1> & \"friends\"\n"),
            std::string::npos)
      << failing.out();
  EXPECT_EQ(display_.find_window("Tavrel"), std::nullopt);
  close_and_expect_exit_0(failing, window);
}

TEST_F(WindowTest, ServiceThatNeverComesUpAndSaysNothingGivesTheUnknownFailure) {
  auto environment = this->environment();
  environment["TAVREL_TEST_SETUP"] = "hang";
  Child failing(program_folder() / "tavrel_failing_start", {}, environment);
  Window window = await_window(failing, "Tavrel - Error");
  ASSERT_NE(window, 0u);
  EXPECT_EQ(failing.out(), "Error: Server failed to start (unknown error)\n");
  // The hung server thread does not keep the process alive.
  close_and_expect_exit_0(failing, window);
}

}  // namespace
}  // namespace tavrel::testing
