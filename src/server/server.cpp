// run_server: sets the local HTTP service up and serves; plus the session
// token, the resource folder and the stopper.
#include "server/server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/subprocess.hpp"
#include "server/answers.hpp"
#include "server/connection_threads.hpp"
#include "server/private_upload.hpp"
#include "server/request_gate.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"
#include "server/service_settings.hpp"
#include "server/upload_route.hpp"

namespace tavrel::server {

struct ServiceStopper::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool stopped = false;
  httplib::Server* server = nullptr;  // while run_server has one
};

ServiceStopper::ServiceStopper() : state_(new State) {}

ServiceStopper::~ServiceStopper() { delete state_; }

void ServiceStopper::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stop_requested = true;
  // The library ignores stop() until its accept loop runs; run_server checks
  // the request just before it starts that loop, so the wait here spans at
  // most the moment between the two.
  while (state_->server && !state_->stopped) {
    if (state_->server->is_running()) {
      state_->server->stop();
      state_->stopped = true;
      break;
    }
    state_->changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

namespace {

constexpr const char* HOST = "127.0.0.1";

// Ties a server to a stopper for the life of one run_server call.
class StopperLink {
 public:
  StopperLink(ServiceStopper::State* state, httplib::Server& server) : state_(state) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->server = &server;
    state_->stopped = false;
  }
  ~StopperLink() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->server = nullptr;
    state_->changed.notify_all();
  }
  bool stop_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->stop_requested;
  }

 private:
  ServiceStopper::State* state_;
};

// Listening socket options in place of the library's default, which sets
// SO_REUSEPORT and so lets another process bind the same port and take over
// connections meant for us. SO_REUSEADDR alone still allows a quick restart.
void set_listening_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

// The last resort for a failure that escaped a route: route handlers answer
// their own failures, so reaching this is a fault, reported on the console.
void answer_escaped_failure(const httplib::Request& req, httplib::Response& res,
                            std::exception_ptr failure) {
  FailureReport report{FailureKind::other, "unknown failure", {}};
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    report = describe_current_failure();
  }
  console_line("HTTP server error: " + req.method + " " + req.path + ": " + report.message);
  console_trace(report.trace);
  res.headers.clear();
  if (req.path == "/") {
    send_answer(res, 500, "Error: " + report.message, HTML_TYPE);
  } else {
    send_answer(res, 500, error_json(report.message), JSON_TYPE);
  }
}

void set_up_and_serve(int port, const ServiceContext& context, ServiceStopper::State* stopper) {
  // A write past a file-size limit or into a closed connection fails with an
  // error (EFBIG, EPIPE) instead of ending the process: the request that met
  // it gets its error answer and removes its files.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path page_folder = context.resource_folder / "templates";

  httplib::Server server;
  StopperLink link(stopper, server);

  // Access guard, plain refusals and the cross-origin policy. The guard runs
  // before routing and before any body is read, and again for a client that
  // asks for "100 Continue", so that a refused body is never invited.
  auto gate = std::make_shared<const RequestGate>(port, context.session_token, REQUEST_BODY_LIMIT);
  server.set_pre_routing_handler([gate](const httplib::Request& req, httplib::Response& res) {
    mark_request_head_read();
    if (!gate->admit(req, res)) return httplib::Server::HandlerResponse::Handled;
    // Byte ranges are the routes' own business (only "/stream-local-file"
    // serves them, from the Range header itself). Left to the library, a
    // request for several ranges would have any answer labelled
    // multipart/byteranges without being made one. The request is the
    // library's own non-const object, handed on as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_expect_100_continue_handler(
      [gate](const httplib::Request& req, httplib::Response& res) {
        mark_request_head_read();
        return gate->admit(req, res) ? 100 : res.status;
      });
  server.set_post_routing_handler([gate](const httplib::Request& req, httplib::Response& res) {
    gate->finish_answer(req, res);
  });

  server.set_payload_max_length(REQUEST_BODY_LIMIT);

  set_upload_folder(std::filesystem::temp_directory_path());

  if (context.setup_hook) context.setup_hook();

  auto upload_route = set_up_upload_route();

  RouteRegistrar routes(server);
  register_page_route(routes, page_folder);
  register_opened_files_route(routes, context.opened_files);
  register_load_local_file_route(routes);
  register_upload_route(routes, upload_route, REQUEST_BODY_LIMIT);
  register_analyse_route(routes, upload_route, REQUEST_BODY_LIMIT);
  register_measure_local_file_route(routes, upload_route);
  register_stream_local_file_route(routes);
  routes.check_complete();

  // No per-request log (the logger marks the end of each answer for the
  // connection threads). Failures that escape a route are answered and
  // reported instead of being copied into a response header, the library's
  // default.
  server.set_exception_handler(answer_escaped_failure);

  socket_t listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    set_listening_socket_options(sock);
    listening = sock;
  });
  server.set_tcp_nodelay(true);
  // Bounded connection threads and the time-outs that end slow or silent
  // clients; the two handlers above mark where each request head ends.
  configure_connections(server);

  // The library reports only success; errno then holds the reason of the
  // system call that failed, when one did.
  errno = 0;
  if (!server.bind_to_port(HOST, port)) {
    int error = errno;
    throw OtherFailure("cannot listen on " + std::string(HOST) + ":" + std::to_string(port) +
                       ": " + (error ? os_description(error) : std::string("bind failed")));
  }
  // The library listens with a backlog of 5, so a burst of new connections
  // (a page opening several at once) would see SYNs dropped and retried a
  // second later; listening again only raises the backlog.
  ::listen(listening, SOMAXCONN);
  if (context.startup_error) context.startup_error->record_listening();
  if (link.stop_requested()) return;
  errno = 0;
  if (!server.listen_after_bind() && !link.stop_requested()) {
    const int error = errno;
    throw OtherFailure("the HTTP service on " + std::string(HOST) + ":" + std::to_string(port) +
                       " stopped accepting connections: " +
                       (error ? os_description(error) : std::string("its listening socket was closed")));
  }
}

}  // namespace

void run_server(int port, const ServiceContext& context) {
  try {
    set_up_and_serve(port, context, context.stopper ? context.stopper->state_ : nullptr);
  } catch (...) {
    FailureReport report = describe_current_failure();
    std::string text = report.message + "\n" + report.trace;
    if (context.startup_error) context.startup_error->record(text);
    console_line("HTTP server error: " + text);
  }
}

std::string make_session_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OtherFailure("cannot read the system's random source: " + os_description(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

std::filesystem::path find_resource_folder(const std::filesystem::path& executable) {
  std::filesystem::path beside = executable.parent_path();
  if (beside.empty()) beside = ".";
  std::error_code error;
  if (std::filesystem::is_regular_file(beside / "templates" / "index.html", error)) return beside;
  return (beside / ".." / "share" / "tavrel").lexically_normal();
}

void end_running_requests() noexcept {
  kill_live_subprocesses();
  remove_live_uploads();
}

}  // namespace tavrel::server
