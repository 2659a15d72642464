#include "server/connections.hpp"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <future>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "server/request_threads.hpp"

namespace tavrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Bytes asked of the socket at a time, and the size of a body piece.
constexpr std::size_t READ_SIZE = 64 * 1024;
// Answer bytes gathered before a write.
constexpr std::size_t WRITE_GATHER = 64 * 1024;
// How long an ending connection reads and drops what its client still sends.
constexpr std::chrono::milliseconds LINGER{2'000};
// How often a refused connection is reported on the console at most.
constexpr std::chrono::seconds REFUSAL_REPORT_INTERVAL{10};

thread_local ClientLine* current_line = nullptr;

// Beast's string views (Boost's own on 1.74, the standard one on 1.83) as text.
template <class View>
std::string text_of(const View& view) {
  return std::string(view.data(), view.size());
}

void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::string reason_text(const error_code& error) {
  if (error.category() == boost::system::system_category()) return os_description(error.value());
  return error.message();
}

// Header values never break the head: a CR or LF becomes a blank.
void append_field(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ");
  for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
  head += "\r\n";
}

// The head of `answer`: status line, the route's fields, Content-Type,
// Content-Length and the connection's fate.
std::string answer_head(const Answer& answer, int request_version, bool ending) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  head += text_of(http::obsolete_reason(static_cast<http::status>(answer.status)));
  head += "\r\n";
  for (const HeaderFields::Field& field : answer.headers.fields()) append_field(head, field.name, field.value);
  // 204 and 304 carry no body and so no length.
  if (answer.status != 204 && answer.status != 304) {
    if (!answer.content_type.empty()) append_field(head, "Content-Type", answer.content_type);
    append_field(head, "Content-Length", std::to_string(answer.body ? answer.body->size() : 0));
  }
  if (ending) {
    head += "Connection: close\r\n";
  } else if (request_version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// The plain answer to a request the service cannot read or serve.
Answer plain_answer(int status, std::string_view text) {
  struct Text : AnswerSource {
    explicit Text(std::string_view text) : text(text) {}
    std::size_t size() const override { return text.size(); }
    bool write_all(const std::function<bool(const char*, std::size_t)>& write) const override {
      return text.empty() || write(text.data(), text.size());
    }
    std::string text;
  };
  Answer answer;
  answer.status = status;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = std::make_shared<const Text>(text);
  answer.final = true;
  return answer;
}

// Runs a responder; what it throws becomes a 500 and a console line.
void respond(const Responder& responder, const Request& request, Answer& answer, BodyReader& body) {
  try {
    responder.respond(request, answer, body);
    if (answer.status == 0) throw OtherFailure("the route made no answer");
  } catch (...) {
    const FailureReport report = describe_current_failure();
    console_line("HTTP server error: " + request.method + " " + request.path + ": " + report.message);
    console_trace(report.trace);
    answer = plain_answer(500, "Error: " + report.message);
  }
}

// A body reader for quick routes, which never read one.
class NoBody : public BodyReader {
 public:
  Outcome read(const std::function<bool(const char*, std::size_t)>&) override { return Outcome::failed; }
};

}  // namespace

struct HttpConnections::Impl : std::enable_shared_from_this<Impl> {
  Impl(Router router, const ConnectionLimits& limits)
      : router(std::move(router)), limits(limits), threads(limits.connections) {}

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  const Router router;
  const ConnectionLimits limits;
  RequestThreads threads;
  std::atomic<bool> stop_asked{false};

  // Below: the service's thread only.
  struct Connection;
  std::list<std::shared_ptr<Connection>> open;  // the connections that count towards the cap
  bool stopping = false;
  std::optional<error_code> listening_failed;
  Clock::time_point last_refusal_report{};

  void accept_next();
  void on_accepted(const error_code& error, tcp::socket socket);
  // Makes room for one more connection by ending the one that has waited
  // longest for its head; false when every connection is past its head.
  bool make_room();
  void refuse(tcp::socket socket);
  void begin_stopping();
};

// One accepted connection, from its accept until its socket is closed. Its
// members are used on the service's thread, and by a request's own thread
// while that thread holds the request (the service's thread then leaves them
// alone until the request thread hands it back).
struct HttpConnections::Impl::Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { head, busy, ending };

  Connection(Impl& service, tcp::socket socket) : service(service), stream(std::move(socket)) {}

  Impl& service;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  Phase phase = Phase::head;
  Clock::time_point head_due{};
  bool counted = false;
  std::list<std::shared_ptr<Connection>>::iterator place;
  bool cut = false;  // closed by the service while an operation was under way
  Clock::time_point linger_until{};
  char sink[4096];

  // The service's thread.
  void count_in() {
    place = service.open.insert(service.open.end(), shared_from_this());
    counted = true;
  }
  void count_out() {
    if (!counted) return;
    counted = false;
    service.open.erase(place);
  }

  void await_head();
  void on_first_bytes(const error_code& error, std::size_t bytes);
  void read_head();
  void on_head(const error_code& error);
  void answer_here(const Request& request, const Responder& responder);
  void write_here(std::string bytes, bool ending);
  void after_answer(bool ending);
  void end_gracefully(std::string last_words = {});
  void linger();
  void cut_now();

  // A request's own thread.
  void serve_on_thread(const Request& request, const Responder& responder);
  error_code wait_for(const std::function<void(std::function<void(const error_code&)>)>& start);
  bool write_from_thread(std::string_view bytes);
};

// Reads a request's body on the request's own thread, each read done on the
// service's thread while this one waits.
class ThreadBody : public BodyReader {
 public:
  ThreadBody(HttpConnections::Impl::Connection& connection, bool wants_continue)
      : connection_(connection), wants_continue_(wants_continue) {}

  Outcome read(const std::function<bool(const char*, std::size_t)>& piece) override {
    auto& parser = *connection_.parser;
    if (wants_continue_ && !parser.is_done()) {
      wants_continue_ = false;
      if (!connection_.write_from_thread("HTTP/1.1 100 Continue\r\n\r\n")) {
        client_lost_ = true;
        return failed();
      }
    }
    std::unique_ptr<char[]> room;
    while (!parser.is_done()) {
      if (!room) room = std::make_unique_for_overwrite<char[]>(READ_SIZE);
      parser.get().body().data = room.get();
      parser.get().body().size = READ_SIZE;
      error_code error = connection_.wait_for([this](auto done) {
        connection_.stream.expires_after(connection_.service.limits.read_timeout);
        http::async_read_some(connection_.stream, connection_.buffer, *connection_.parser,
                              [done](const error_code& e, std::size_t) { done(e); });
      });
      if (error == http::error::need_buffer) error = {};
      if (error) {
        // A body cut short by the end of input, or framed wrongly (a bad
        // chunk), still gets the route's answer; a reset or a stall means no
        // one is there to read one.
        client_lost_ = error.category() != http::make_error_code(http::error::partial_message).category();
        return failed();
      }
      const std::size_t got = READ_SIZE - parser.get().body().size;
      if (got > 0 && !piece(room.get(), got)) return Outcome::stopped;
    }
    return Outcome::whole;
  }

  bool failed_reading() const { return failed_; }
  bool client_lost() const { return client_lost_; }

 private:
  Outcome failed() {
    failed_ = true;
    return Outcome::failed;
  }

  HttpConnections::Impl::Connection& connection_;
  bool wants_continue_;
  bool failed_ = false;
  bool client_lost_ = false;
};

using Connection = HttpConnections::Impl::Connection;

void Connection::await_head() {
  phase = Phase::head;
  const auto now = Clock::now();
  head_due = now + service.limits.head_deadline;
  if (service.stopping) return end_gracefully();
  parser.emplace();
  parser->header_limit(REQUEST_HEAD_LIMIT);
  // Bodies are as long as their routes let them be; the gate refuses a
  // declared length over the service's limit before any of it is read. (No
  // limit at all, boost::none, would refuse every declared length on Boost
  // 1.74, which compares the length with the empty limit.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buffer.size() > 0) return read_head();
  stream.expires_at(std::min(now + service.limits.keep_alive_timeout, head_due));
  stream.async_read_some(buffer.prepare(READ_SIZE),
                         [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                           self->on_first_bytes(error, bytes);
                         });
}

void Connection::on_first_bytes(const error_code& error, std::size_t bytes) {
  if (cut) return;
  if (error) {
    // Idle past the keep-alive time, the client closed, or a reset.
    count_out();
    return;
  }
  buffer.commit(bytes);
  read_head();
}

void Connection::read_head() {
  stream.expires_at(head_due);
  http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](const error_code& error, std::size_t) {
    self->on_head(error);
  });
}

void Connection::on_head(const error_code& error) {
  if (cut) return;
  if (error) {
    if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
        error != http::error::end_of_stream) {
      // Bytes that are no HTTP request, or a head cut short by the end of
      // the client's input: answered once (a client that only stopped
      // sending reads it), then the end.
      const Answer refusal = error == http::error::header_limit
                                 ? plain_answer(431, "Request Header Fields Too Large")
                                 : plain_answer(400, "Bad Request");
      stream.expires_never();
      std::string bytes = answer_head(refusal, 11, true);
      refusal.body->write_all([&](const char* data, std::size_t size) { return bytes.append(data, size), true; });
      phase = Phase::busy;
      return write_here(std::move(bytes), true);
    }
    // The deadline passed (the stream is closed), or the client left.
    count_out();
    return;
  }
  stream.expires_never();
  phase = Phase::busy;

  auto& head = parser->get();
  Request request;
  request.method = text_of(head.method_string());
  request.target = text_of(head.target());
  request.version = static_cast<int>(head.version());
  for (const auto& field : head) request.headers.add(text_of(field.name_string()), text_of(field.value()));
  read_target(request);

  Responder responder;
  try {
    responder = service.router(request);
  } catch (...) {
    responder = {[message = describe_current_failure().message](const Request&, Answer&, BodyReader&) {
                   throw OtherFailure(message);
                 },
                 true};
  }
  if (responder.quick) return answer_here(request, responder);

  // The service must keep running while the request thread waits for it.
  auto work = asio::make_work_guard(service.io);
  try {
    service.threads.run([self = shared_from_this(), request = std::move(request), responder = std::move(responder),
                         work = std::move(work)]() mutable { self->serve_on_thread(request, responder); });
  } catch (...) {
    console_line("HTTP server error: a request cannot be served: " + describe_current_failure().message);
    const Answer refusal = plain_answer(503, "Service Unavailable");
    std::string bytes = answer_head(refusal, 11, true);
    refusal.body->write_all([&](const char* data, std::size_t size) { return bytes.append(data, size), true; });
    write_here(std::move(bytes), true);
  }
}

void Connection::answer_here(const Request& request, const Responder& responder) {
  Answer answer;
  NoBody no_body;
  respond(responder, request, answer, no_body);
  const bool ending = answer.final || !parser->get().keep_alive() || !parser->is_done() ||
                      service.stop_asked.load();
  std::string bytes = answer_head(answer, request.version, ending);
  if (answer.body && request.method != "HEAD") {
    if (!answer.body->write_all([&](const char* data, std::size_t size) { return bytes.append(data, size), true; })) {
      // The body could not be made whole: nothing of it is sent.
      return end_gracefully();
    }
  }
  write_here(std::move(bytes), ending);
}

void Connection::write_here(std::string bytes, bool ending) {
  auto text = std::make_shared<std::string>(std::move(bytes));
  stream.expires_after(service.limits.write_timeout);
  asio::async_write(stream, asio::buffer(*text),
                    [self = shared_from_this(), text, ending](const error_code& error, std::size_t) {
                      if (self->cut) return;
                      if (error) return self->count_out();
                      self->after_answer(ending);
                    });
}

void Connection::after_answer(bool ending) {
  if (cut) return;
  stream.expires_never();
  if (ending || service.stopping) return end_gracefully();
  await_head();
}

void Connection::end_gracefully(std::string last_words) {
  count_out();
  phase = Phase::ending;
  linger_until = Clock::now() + LINGER;
  auto finish = [self = shared_from_this()] {
    error_code ignored;
    self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->linger();
  };
  if (last_words.empty()) return finish();
  auto text = std::make_shared<std::string>(std::move(last_words));
  stream.expires_at(linger_until);
  asio::async_write(stream, asio::buffer(*text), [self = shared_from_this(), text, finish](const error_code& error,
                                                                                           std::size_t) {
    if (error) return;  // the stream is closed, or the client is gone
    finish();
  });
}

// Reads and drops what the client still sends until it closes or the linger
// time is over; the socket is closed when the last operation lets go of it.
void Connection::linger() {
  stream.expires_at(linger_until);
  stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](const error_code& error, std::size_t) {
    if (!error) self->linger();
  });
}

void Connection::cut_now() {
  count_out();
  cut = true;
  phase = Phase::ending;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

error_code Connection::wait_for(const std::function<void(std::function<void(const error_code&)>)>& start) {
  std::promise<error_code> outcome;
  auto ended = outcome.get_future();
  asio::post(service.io, [&] { start([&outcome](const error_code& error) { outcome.set_value(error); }); });
  return ended.get();
}

bool Connection::write_from_thread(std::string_view bytes) {
  const error_code error = wait_for([this, bytes](auto done) {
    stream.expires_after(service.limits.write_timeout);
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                      [done](const error_code& e, std::size_t) { done(e); });
  });
  return !error;
}

void Connection::serve_on_thread(const Request& request, const Responder& responder) {
  ClientLine line{stream.socket().native_handle(), request.version >= 11, false};
  ThreadBody body(*this, same_name(request.headers.value("Expect"), "100-continue"));
  Answer answer;
  current_line = &line;
  respond(responder, request, answer, body);
  current_line = nullptr;

  const bool ending = answer.final || !parser->get().keep_alive() || !parser->is_done() ||
                      body.failed_reading() || service.stop_asked.load();
  bool written = !body.client_lost();
  if (written) {
    // The head and the start of the body go out together; large pieces of
    // the body go out as they are.
    std::string gathered = answer_head(answer, request.version, ending);
    if (answer.body && request.method != "HEAD") {
      const bool whole = answer.body->write_all([&](const char* data, std::size_t size) {
        if (gathered.size() + size <= WRITE_GATHER) {
          gathered.append(data, size);
          return true;
        }
        if (!gathered.empty() && !write_from_thread(gathered)) return false;
        gathered.clear();
        if (size <= WRITE_GATHER) {
          gathered.append(data, size);
          return true;
        }
        return write_from_thread(std::string_view(data, size));
      });
      written = whole && (gathered.empty() || write_from_thread(gathered));
    } else {
      written = write_from_thread(gathered);
    }
  }
  asio::post(service.io, [self = shared_from_this(), ending, written] {
    if (self->cut) return;
    if (!written) return self->end_gracefully();
    self->after_answer(ending);
  });
}

void HttpConnections::Impl::accept_next() {
  acceptor.async_accept([self = shared_from_this()](const error_code& error, tcp::socket socket) {
    self->on_accepted(error, std::move(socket));
  });
}

void HttpConnections::Impl::on_accepted(const error_code& error, tcp::socket socket) {
  if (stopping) return;
  if (error) {
    if (error == asio::error::operation_aborted) return;
    // Out of descriptors or memory: the connection waits in the backlog while
    // others end. Anything else ends the service.
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory || error.value() == ENFILE || error == asio::error::connection_aborted) {
      if (error != asio::error::connection_aborted) {
        const auto now = Clock::now();
        if (now - last_refusal_report >= REFUSAL_REPORT_INTERVAL) {
          last_refusal_report = now;
          console_line("HTTP server error: cannot accept a connection: " + reason_text(error));
        }
      }
      accept_pause.expires_after(std::chrono::milliseconds(50));
      accept_pause.async_wait([self = shared_from_this()](const error_code& e) {
        if (!e && !self->stopping) self->accept_next();
      });
      return;
    }
    listening_failed = error;
    return begin_stopping();
  }
  set_close_on_exec(socket.native_handle());
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (open.size() >= limits.connections && !make_room()) {
    refuse(std::move(socket));
  } else {
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connection->count_in();
    connection->await_head();
  }
  accept_next();
}

bool HttpConnections::Impl::make_room() {
  std::shared_ptr<Connection> longest;
  for (const auto& connection : open) {
    if (connection->phase == Connection::Phase::head && (!longest || connection->head_due < longest->head_due)) {
      longest = connection;
    }
  }
  if (!longest) return false;
  longest->cut_now();
  return true;
}

void HttpConnections::Impl::refuse(tcp::socket socket) {
  const auto now = Clock::now();
  if (now - last_refusal_report >= REFUSAL_REPORT_INTERVAL) {
    last_refusal_report = now;
    console_line("HTTP server: all " + std::to_string(limits.connections) +
                 " connections are busy past their request heads; new connections are answered 503");
  }
  const Answer refusal = plain_answer(503, "Too many connections\n");
  std::string bytes = answer_head(refusal, 11, true);
  refusal.body->write_all([&](const char* data, std::size_t size) { return bytes.append(data, size), true; });
  // Not counted: it only says why it ends, and ends.
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connection->phase = Connection::Phase::ending;
  connection->end_gracefully(std::move(bytes));
}

void HttpConnections::Impl::begin_stopping() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  std::vector<std::shared_ptr<Connection>> waiting;
  for (const auto& connection : open) {
    if (connection->phase == Connection::Phase::head) waiting.push_back(connection);
  }
  for (const auto& connection : waiting) connection->cut_now();
}

HttpConnections::HttpConnections(int port, Router router, const ConnectionLimits& limits)
    : impl_(std::make_shared<Impl>(std::move(router), limits)) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  error_code error;
  auto fail = [&] {
    throw OtherFailure("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason_text(error));
  };
  impl_->acceptor.open(endpoint.protocol(), error);
  if (error) fail();
  set_close_on_exec(impl_->acceptor.native_handle());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) fail();
  impl_->acceptor.bind(endpoint, error);
  if (error) fail();
  impl_->acceptor.listen(SOMAXCONN, error);
  if (error) fail();
}

HttpConnections::~HttpConnections() = default;

int HttpConnections::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpConnections::serve() {
  const int port = this->port();
  impl_->accept_next();
  impl_->io.run();
  impl_->threads.shutdown();
  if (impl_->listening_failed) {
    throw OtherFailure("the HTTP service on 127.0.0.1:" + std::to_string(port) +
                       " stopped accepting connections: " + reason_text(*impl_->listening_failed));
  }
}

void HttpConnections::stop() {
  impl_->stop_asked = true;
  asio::post(impl_->io, [impl = impl_] { impl->begin_stopping(); });
}

ClientLine* current_client_line() noexcept { return current_line; }

}  // namespace tavrel::server
