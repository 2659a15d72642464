// The local HTTP service on 127.0.0.1. Its routes are listed in
// route_table.hpp: the page "/", the opened files "/opened-files", a local
// file's bytes "/load-local-file" (base64 in JSON) and "/stream-local-file"
// (byte ranges), measurements "/upload" and "/analyse" (posted files) and
// "/measure-local-file" (a file where it lies), and normalised copies
// "/export" with their "/export-progress". README.md in this folder
// says how the service is built and why.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/startup_error.hpp"

namespace tavrel::server {

class ServiceStopper;

// What the service is given by the application shell. Filled before the server
// thread starts and never changed afterwards; read by request threads without
// locks.
struct ServiceContext {
  std::vector<std::string> opened_files;  // OPENED_FILES, in launch order
  std::string session_token;              // the value of cookie tavrel_session
  std::filesystem::path resource_folder;  // holds templates/index.html
  StartupError* startup_error = nullptr;  // where run_server records a failure
  // Test seam: called inside set-up, before anything listens; a throw here is
  // a set-up failure like any other.
  std::function<void()> setup_hook;
  // Optional: lets another thread end serving (tests, tavrel-serve on a
  // signal). The application itself never stops the service.
  ServiceStopper* stopper = nullptr;
};

// Body of the server thread: sets the service up and serves on 127.0.0.1:port
// until the process ends. Returns only after a failure, which it has recorded
// in context.startup_error (message, "\n", trace) and printed as one console
// message, or after context.stopper->stop(), which records nothing.
// Every request must carry Host 127.0.0.1:port or localhost:port and the
// cookie tavrel_session=context.session_token; others are answered 403.
void run_server(int port, const ServiceContext& context);

// Ends serving from another thread: run_server stops accepting, ends the
// connections that wait for a request, lets the requests under way be
// answered, waits until every connection has ended and returns without
// recording a failure.
// stop() may come before run_server listens (it then returns right after
// set-up, without listening) and may be called more than once. One stopper
// serves one run_server call at a time. Thread-safe.
class ServiceStopper {
 public:
  ServiceStopper();
  ~ServiceStopper();
  ServiceStopper(const ServiceStopper&) = delete;
  ServiceStopper& operator=(const ServiceStopper&) = delete;

  void stop();

  struct State;  // shared with run_server

 private:
  friend void run_server(int port, const ServiceContext& context);
  State* state_;
};

// A fresh 256-bit session token from the OS random source (getrandom), as 64
// lower-case hex digits. Throws OtherFailure when the source fails.
std::string make_session_token();

// The resource folder for a program at `executable`: the folder beside it
// when that holds templates/index.html (a build tree), else
// <executable>/../share/tavrel (an installed tree).
std::filesystem::path find_resource_folder(const std::filesystem::path& executable);

// Ends what requests still have running, for a process about to end without
// waiting for them: kills their decoders and removes their upload folders.
void end_running_requests() noexcept;

}  // namespace tavrel::server
