#include "app/server_thread.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/launch_state.hpp"
#include "app/loopback_probe.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"

namespace tavrel::app {

void start_server_thread(int port, server::ServiceContext context) {
  std::thread([port, context = std::move(context)] {
    try {
      server::run_server(port, context);
    } catch (...) {
      // run_server records its own failures; this only keeps a stray
      // exception from ending the process.
      FailureReport report = describe_current_failure();
      std::string text = report.message + "\n" + report.trace;
      if (context.startup_error != nullptr) context.startup_error->record(text);
      console_line("HTTP server: " + text);
    }
  }).detach();
}

server::ServiceContext launch_service_context() {
  server::ServiceContext context;
  context.opened_files = OPENED_FILES;
  context.session_token = server::make_session_token();
  context.resource_folder = server::find_resource_folder(own_executable());
  context.startup_error = &startup_error;
  return context;
}

bool wait_until_listening(int port, double timeout_seconds) {
  // Elapsed time on the monotonic clock, as in wait_for_server.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::chrono::duration<double> budget(timeout_seconds);
  while (!startup_error.listening()) {
    if (startup_error.read() || Clock::now() - start >= budget) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::chrono::duration<double> left = budget - (Clock::now() - start);
  return !startup_error.read() && wait_for_server(port, std::max(left.count(), 0.5)) && !startup_error.read();
}

std::string startup_failure_text() {
  std::optional<std::string> recorded = startup_error.read();
  return recorded && !recorded->empty() ? *recorded : "Server failed to start (unknown error)";
}

void end_process(int status) {
  server::end_running_requests();
  std::fflush(nullptr);
  ::_exit(status);
}

std::filesystem::path own_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("/proc/self/exe") : path;
}

}  // namespace tavrel::app
