// run_server: sets the local HTTP service up and serves; plus the session
// token, the resource folder and the stopper.
#include "server/server.hpp"

#include <sys/random.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/subprocess.hpp"
#include "server/answers.hpp"
#include "server/connections.hpp"
#include "server/export_progress.hpp"
#include "server/known_files.hpp"
#include "server/private_upload.hpp"
#include "server/request_gate.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"
#include "server/service_settings.hpp"
#include "server/upload_route.hpp"

namespace tavrel::server {

struct ServiceStopper::State {
  std::mutex mutex;
  bool stop_requested = false;
  HttpConnections* connections = nullptr;  // while run_server serves
};

ServiceStopper::ServiceStopper() : state_(new State) {}

ServiceStopper::~ServiceStopper() { delete state_; }

void ServiceStopper::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop_requested = true;
  if (state_->connections) state_->connections->stop();
}

namespace {

// Ties the connections to a stopper for the life of one run_server call.
class StopperLink {
 public:
  explicit StopperLink(ServiceStopper::State* state) : state_(state) {}
  ~StopperLink() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->connections = nullptr;
  }
  // False when a stop was asked for already.
  bool link(HttpConnections& connections) {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    if (state_->stop_requested) return false;
    state_->connections = &connections;
    return true;
  }
 private:
  ServiceStopper::State* state_;
};

// The last resort for a failure that escaped a route: route handlers answer
// their own failures, so reaching this is a fault, reported on the console.
void answer_escaped_failure(const Route& route, const Request& req, Answer& res) {
  const FailureReport report = describe_current_failure();
  console_line("HTTP server error: " + req.method + " " + req.path + ": " + report.message);
  console_trace(report.trace);
  res = Answer();
  if (route.json) {
    send_answer(res, 500, error_json(report.message), JSON_TYPE);
  } else {
    send_answer(res, 500, "Error: " + report.message, HTML_TYPE);
  }
}

// How each request is served: the gate first, whatever the request; then
// its route, with the cross-origin headers added to every answer.
Router make_router(std::shared_ptr<const RequestGate> gate, std::shared_ptr<const RouteHandlers> handlers) {
  return [gate, handlers](const Request& request) -> Responder {
    auto refusal = std::make_shared<Answer>();
    if (!gate->admit(request, *refusal)) {
      return {[gate, refusal](const Request& req, Answer& res, BodyReader&) {
                res = *refusal;
                gate->finish_answer(req, res);
              },
              true};
    }
    const Route& route = *find_route(request.path);  // the gate admits table routes only
    return {[gate, handlers, &route](const Request& req, Answer& res, BodyReader& body) {
              try {
                handlers->at(route.path)(req, res, body);
              } catch (...) {
                answer_escaped_failure(route, req, res);
              }
              gate->finish_answer(req, res);
            },
            route.quick};
  };
}

void set_up_and_serve(int port, const ServiceContext& context, ServiceStopper::State* stopper) {
  // A write past a file-size limit or into a closed connection fails with an
  // error (EFBIG, EPIPE) instead of ending the process: the request that met
  // it gets its error answer and removes its files.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path page_folder = context.resource_folder / "templates";
  StopperLink link(stopper);

  // Access guard, plain refusals and the cross-origin policy: before any
  // route, before any body is read, and before a client waiting for "100
  // Continue" is invited to send one.
  auto gate = std::make_shared<const RequestGate>(port, context.session_token, REQUEST_BODY_LIMIT);

  set_upload_folder(std::filesystem::temp_directory_path());

  if (context.setup_hook) context.setup_hook();

  auto upload_route = set_up_upload_route();

  auto handlers = std::make_shared<RouteHandlers>();
  RouteRegistrar routes(*handlers);
  register_page_route(routes, page_folder);
  register_opened_files_route(routes, context.opened_files);
  register_load_local_file_route(routes);
  register_upload_route(routes, upload_route, REQUEST_BODY_LIMIT);
  register_analyse_route(routes, upload_route, REQUEST_BODY_LIMIT);
  auto known_files = std::make_shared<KnownFiles>(context.opened_files);
  register_measure_local_file_route(routes, upload_route, known_files);
  register_stream_local_file_route(routes);
  register_export_routes(routes, upload_route, known_files, std::make_shared<ExportProgress>());
  register_write_tags_route(routes, upload_route, known_files);
  routes.check_complete();

  HttpConnections connections(port, make_router(gate, std::move(handlers)));
  if (context.startup_error) context.startup_error->record_listening();
  if (!link.link(connections)) return;
  connections.serve();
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
