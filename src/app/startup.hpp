// The start-up sequence of the application: capture the launch state, start
// the local service on a background thread, wait for it, and show the main
// window on it (or the error window when it does not come up) until the user
// closes the window.
#pragma once

#include <functional>

namespace tavrel::app {

// What may be changed about the start-up sequence. The application uses the
// defaults; a test program uses them to make the service's set-up fail.
struct StartupOptions {
  // Run inside the service's set-up on the server thread, before anything
  // listens; a throw is a set-up failure like any other.
  std::function<void()> setup_hook;
  // How long to wait for the service to accept connections.
  double wait_seconds = 30.0;
};

// Runs the application on the calling (main) thread. Without a window
// component it prints one console line and returns 0, having started no
// server thread. Otherwise it does not return: once the last window is closed
// it flushes the standard streams and ends the process with status 0 without
// waiting for the server thread.
int run_application(int argc, char** argv, const StartupOptions& options = {});

}  // namespace tavrel::app
