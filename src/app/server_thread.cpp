#include "app/server_thread.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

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

std::filesystem::path own_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("/proc/self/exe") : path;
}

}  // namespace tavrel::app
