// Test program: the application's start-up sequence with a service whose
// set-up never succeeds, and a short readiness wait, so that the error window
// comes up in a few seconds. TAVREL_TEST_SETUP=hang makes the set-up hang
// without recording anything; otherwise it throws at once.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "base/failure.hpp"

int main(int argc, char** argv) {
  const char* mode = std::getenv("TAVREL_TEST_SETUP");
  tavrel::app::StartupOptions options;
  if (mode != nullptr && std::string(mode) == "hang") {
    options.setup_hook = [] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
  } else {
    options.setup_hook = [] {
      throw tavrel::OtherFailure("cannot bind <127.0.0.1> & \"friends\"");
    };
  }
  options.wait_seconds = 2.0;
  return tavrel::app::run_application(argc, argv, options);
}
