#include "server/connection_threads.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "server/accepted_socket.hpp"

namespace tavrel::server {

using Clock = std::chrono::steady_clock;

namespace {

// One accepted connection, from its accept until it has been served.
struct Connection {
  Connection(int socket, Clock::time_point head_due) : socket(socket), head_due(head_due) {}

  const int socket;  // our duplicate of the library's socket
  bool on_thread = false;  // a thread serves it; otherwise it waits for one
  bool in_head = true;     // between an accept or an answer and the next whole head
  Clock::time_point head_due;
  bool cut = false;  // shut down by us (deadline passed, or room made)
};

using ConnectionRef = std::list<Connection>::iterator;

struct Waiting {
  std::function<void()> serve;
  ConnectionRef connection;
};

}  // namespace

struct ConnectionThreads::Shared {
  explicit Shared(const ConnectionLimits& limits) : limits(limits) {}

  const ConnectionLimits limits;
  std::mutex mutex;
  std::condition_variable ended;      // `threads` fell to zero
  std::condition_variable deadlines;  // the watchdog should look again
  std::list<Connection> connections;
  std::deque<Waiting> waiting;  // accepted, to be served by the next thread freed
  std::size_t threads = 0;
  Clock::time_point watchdog_wakes = Clock::time_point::max();
  bool stopping = false;
  Clock::time_point last_refusal_report{};
};

namespace {

using Shared = ConnectionThreads::Shared;

constexpr auto REFUSAL_REPORT_INTERVAL = std::chrono::seconds(10);

// The connection this thread serves, if it is a connection thread.
thread_local Shared* current_shared = nullptr;
thread_local Connection* current_connection = nullptr;

// Holding the lock. Shutting the socket down wakes the library's poll or
// recv on its own descriptor of the same socket, which then ends the
// connection; the client reads the end of the stream.
void cut(Connection& connection) {
  if (connection.cut) return;
  ::shutdown(connection.socket, SHUT_RDWR);
  connection.cut = true;
}

// Holding the lock: tells the watchdog about a deadline earlier than the one
// it sleeps until.
void arm(Shared& shared, Clock::time_point due) {
  if (due >= shared.watchdog_wakes) return;
  shared.watchdog_wakes = due;
  shared.deadlines.notify_one();
}

// Holding the lock: the connection has been served or given up.
void forget(Shared& shared, ConnectionRef connection) {
  int socket = connection->socket;
  shared.connections.erase(connection);
  ::close(socket);
}

// Holding the lock, with every thread taken: true when a thread will soon be
// free for one more waiting connection. That is a thread whose connection was
// already cut and is not yet promised to a waiting one, or else the thread of
// the connection that has waited longest for its request head, cut now.
bool make_room(Shared& shared) {
  std::size_t cut_on_threads = 0;
  Connection* longest = nullptr;
  for (Connection& connection : shared.connections) {
    if (!connection.on_thread) continue;
    if (connection.cut) {
      ++cut_on_threads;
    } else if (connection.in_head && (!longest || connection.head_due < longest->head_due)) {
      longest = &connection;
    }
  }
  if (cut_on_threads > shared.waiting.size()) return true;
  if (!longest) return false;
  cut(*longest);
  return true;
}

// Answers 503 without waiting, then closes. What the client has already sent
// is read first (without waiting), so that closing does not reset the
// connection and discard the answer before the client has read it.
void refuse(int socket) noexcept {
  static constexpr std::string_view BODY = "Too many connections\n";
  static constexpr std::string_view HEAD =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 21\r\n"
      "Connection: close\r\n"
      "\r\n";
  static_assert(BODY.size() == 21);
  iovec parts[2] = {{const_cast<char*>(HEAD.data()), HEAD.size()},
                    {const_cast<char*>(BODY.data()), BODY.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(socket, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(socket);
}

void serve_connection(const std::function<void()>& serve) {
  try {
    serve();
  } catch (...) {
    // The library answers what routes throw; this is a failure of the
    // connection itself (memory exhausted while reading headers, say).
    console_line("HTTP server error: a connection failed: " + describe_current_failure().message);
  }
}

// A connection thread: serves its connection, then any that wait for a
// thread, then ends.
void serve_connections(std::shared_ptr<Shared> shared, std::function<void()> serve,
                       ConnectionRef connection) {
  Shared& s = *shared;
  for (;;) {
    current_shared = &s;
    current_connection = &*connection;
    serve_connection(serve);
    current_connection = nullptr;
    current_shared = nullptr;

    std::lock_guard lock(s.mutex);
    forget(s, connection);
    if (s.waiting.empty()) {
      if (--s.threads == 0) s.ended.notify_all();
      return;
    }
    serve = std::move(s.waiting.front().serve);
    connection = s.waiting.front().connection;
    s.waiting.pop_front();
    connection->on_thread = true;
  }
}

// Shuts down the connections whose request head is overdue.
void watch_deadlines(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Connection& connection : s.connections) {
      if (!connection.in_head || connection.cut) continue;
      if (connection.head_due <= now) {
        cut(connection);
      } else {
        next = std::min(next, connection.head_due);
      }
    }
    s.watchdog_wakes = next;
    if (next == Clock::time_point::max()) {
      s.deadlines.wait(lock);
    } else {
      s.deadlines.wait_until(lock, next);
    }
  }
}

}  // namespace

ConnectionThreads::ConnectionThreads(const ConnectionLimits& limits)
    : shared_(std::make_shared<Shared>(limits)),
      watchdog_(watch_deadlines, shared_) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> serve) {
  const int accepted = take_accepted_socket();
  if (accepted < 0) {
    throw OtherFailure(
        "the HTTP service cannot see the socket of the connection it accepted: the HTTP "
        "library does not call the accept() of src/server/accepted_socket.cpp");
  }
  Shared& s = *shared_;
  const int watched = ::fcntl(accepted, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    console_line("HTTP server error: cannot watch a new connection, refused: " +
                 os_description(errno));
    refuse(accepted);
    return;
  }

  std::unique_lock lock(s.mutex);
  ConnectionRef connection;
  try {
    connection = s.connections.emplace(s.connections.end(), watched,
                                       Clock::now() + s.limits.head_deadline);
  } catch (...) {
    lock.unlock();
    ::close(watched);
    console_line("HTTP server error: cannot watch a new connection, refused: " +
                 describe_current_failure().message);
    refuse(accepted);
    return;
  }
  arm(s, connection->head_due);

  if (s.threads < s.limits.threads) {
    ++s.threads;
    connection->on_thread = true;
    lock.unlock();
    try {
      std::thread(serve_connections, shared_, std::move(serve), connection).detach();
      return;
    } catch (...) {
      std::string cause = describe_current_failure().message;
      lock.lock();
      forget(s, connection);
      if (--s.threads == 0) s.ended.notify_all();
      lock.unlock();
      console_line("HTTP server error: cannot start a connection thread, connection refused: " +
                   cause);
      refuse(accepted);
      return;
    }
  }

  if (make_room(s)) {
    try {
      s.waiting.push_back({std::move(serve), connection});
      return;
    } catch (...) {
      // Refused below, like a connection for which no room could be made.
    }
  }
  forget(s, connection);
  const auto now = Clock::now();
  const bool report = now - s.last_refusal_report >= REFUSAL_REPORT_INTERVAL;
  if (report) s.last_refusal_report = now;
  lock.unlock();
  if (report) {
    console_line("HTTP server: all " + std::to_string(s.limits.threads) +
                 " connection threads are busy past their request heads; new connections are "
                 "answered 503");
  }
  refuse(accepted);
}

void ConnectionThreads::shutdown() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [this] { return shared_->threads == 0; });
  shared_->stopping = true;
  shared_->deadlines.notify_all();
  lock.unlock();
  if (watchdog_.joinable()) watchdog_.join();
}

void mark_request_head_read() noexcept {
  if (!current_connection) return;
  std::lock_guard lock(current_shared->mutex);
  current_connection->in_head = false;
}

void mark_answer_written() noexcept {
  if (!current_connection) return;
  std::lock_guard lock(current_shared->mutex);
  current_connection->in_head = true;
  current_connection->head_due = Clock::now() + current_shared->limits.head_deadline;
  arm(*current_shared, current_connection->head_due);
}

int current_connection_socket() noexcept {
  return current_connection ? current_connection->socket : -1;
}

void configure_connections(httplib::Server& server, const ConnectionLimits& limits) {
  server.set_read_timeout(limits.read_timeout);
  server.set_write_timeout(limits.write_timeout);
  server.set_keep_alive_timeout(limits.keep_alive_timeout.count());
  server.new_task_queue = [limits] { return new ConnectionThreads(limits); };
  server.set_logger(
      [](const httplib::Request&, const httplib::Response&) { mark_answer_written(); });
}

}  // namespace tavrel::server
