// Test program: the application's start-up sequence with a service whose
// set-up fails at once, and a short readiness wait, so that the error window
// comes up in a few seconds.
#include "app/startup.hpp"
#include "base/failure.hpp"

int main(int argc, char** argv) {
  tavrel::app::StartupOptions options;
  options.setup_hook = [] {
    throw tavrel::OtherFailure("cannot bind <127.0.0.1> & \"friends\"");
  };
  options.wait_seconds = 2.0;
  return tavrel::app::run_application(argc, argv, options);
}
