#include "app/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/error_page.hpp"
#include "app/launch_state.hpp"
#include "app/loopback_probe.hpp"
#include "app/server_thread.hpp"
#include "app/window.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "server/server.hpp"

namespace tavrel::app {
int run_application(int argc, char** argv, const StartupOptions& options) {
  capture_opened_files(argc, argv);

  if (std::optional<std::string> reason = load_window_component(argc, argv)) {
    console_line("Cannot load the window component: " + *reason);
    return 0;
  }

  PORT = find_free_port();
  std::optional<std::string> failure;
  std::string token;
  try {
    server::ServiceContext context = launch_service_context();
    context.setup_hook = options.setup_hook;
    token = context.session_token;
    start_server_thread(PORT, std::move(context));
  } catch (...) {
    // No token from the random source, or no thread: the service cannot
    // start, and the user learns why the same way.
    FailureReport report = describe_current_failure();
    failure = report.message + "\n" + report.trace;
  }

  if (!failure) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (wait_until_listening(PORT, options.wait_seconds)) {
      WindowSpec main_window;
      main_window.title = "Tavrel";
      main_window.url = "http://127.0.0.1:" + std::to_string(PORT);
      main_window.width = 950;
      main_window.height = 850;
      main_window.min_width = 700;
      main_window.min_height = 600;
      main_window.session_token = token;
      create_window(main_window);
      run_windows();
      end_process(0);
    }
    failure = startup_failure_text();
  }

  console_line("Error: " + *failure);
  WindowSpec error_window;
  error_window.title = "Tavrel - Error";
  error_window.html = error_page_html(*failure);
  error_window.width = 800;
  error_window.height = 600;
  create_window(error_window);
  run_windows();
  end_process(0);
}

}  // namespace tavrel::app
