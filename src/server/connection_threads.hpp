// How the service serves its connections: each on a thread of its own, a
// bounded number at once, with time-outs that end slow or silent clients.
//
// Threads. Every accepted connection is served by a connection thread; at
// most `threads` run at once. The accepting thread never serves a connection
// and never waits. When a new connection arrives and every thread is taken,
// the connection that has waited longest for its request head (an idle
// keep-alive connection, or a client trickling its head) is ended and the new
// one is served by the thread it frees; when every thread is past its
// request head (reading a body, in a route, writing an answer), the new
// connection is answered "503 Service Unavailable" without waiting and
// closed. So a flood of slow clients cannot keep the page from being served,
// and the number of threads stays bounded.
//
// Time-outs. The library ends a connection when one read or one write makes
// no progress for read_timeout / write_timeout, and when no new request
// starts within keep_alive_timeout of the last answer. A client that trickles
// its head a byte at a time never trips those, so each request head must also
// arrive whole within head_deadline, counted from the accept or from the end
// of the previous answer on the connection; at the deadline the connection is
// shut down. Only the head counts: a long body upload, a long route (a
// measurement of minutes) or a long answer is never cut by the deadline.
//
// The library reports neither where a request head ends nor the accepted
// socket, so: the socket comes through accepted_socket.hpp, the end of an
// answer through the server's logger (which configure_connections takes),
// and the end of a head through mark_request_head_read(), which the server's
// pre-routing handler and its "Expect: 100-continue" handler must call.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace tavrel::server {

// A page opens a handful of connections at once; the cap only bounds what a
// misbehaving local client can take (threads, descriptors: two per
// connection) while staying far above any real use.
inline constexpr std::size_t MAX_CONNECTION_THREADS = 128;

// A local client sends a request head in one piece; ten seconds is far more
// than one needs even on a loaded machine.
inline constexpr std::chrono::milliseconds REQUEST_HEAD_DEADLINE{10'000};

// Time a single read or write may go without progress. The peer is a local
// browser: a pause of this length means it is stuck or gone.
inline constexpr std::chrono::milliseconds CONNECTION_READ_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds CONNECTION_WRITE_TIMEOUT{10'000};

// How long an idle keep-alive connection (or a new one that has sent
// nothing) is kept waiting for its next request.
inline constexpr std::chrono::seconds KEEP_ALIVE_TIMEOUT{5};

struct ConnectionLimits {
  std::size_t threads = MAX_CONNECTION_THREADS;
  std::chrono::milliseconds head_deadline = REQUEST_HEAD_DEADLINE;
  std::chrono::milliseconds read_timeout = CONNECTION_READ_TIMEOUT;
  std::chrono::milliseconds write_timeout = CONNECTION_WRITE_TIMEOUT;
  std::chrono::seconds keep_alive_timeout = KEEP_ALIVE_TIMEOUT;
};

// Sets `server` up to serve as described above: the time-outs, the task
// queue (a ConnectionThreads made with `limits`) and the logger, which marks
// the end of each answer (so no other logger may be set). The caller's
// pre-routing and "Expect: 100-continue" handlers must call
// mark_request_head_read() first thing.
void configure_connections(httplib::Server& server, const ConnectionLimits& limits = {});

// On a connection thread: the current request's head has been read whole, so
// the head deadline no longer applies until the answer has been written. Does
// nothing on other threads.
void mark_request_head_read() noexcept;

// On a connection thread: an answer has been written whole; the next request
// head must arrive within the deadline. Does nothing on other threads.
void mark_answer_written() noexcept;

// On a connection thread: a socket of the connection it serves, open until
// the connection has been served (it is our own duplicate of the library's
// socket, so it is never a recycled descriptor). -1 on other threads.
int current_connection_socket() noexcept;

// The task queue. The library creates one when it starts listening, calls
// enqueue() on its accepting thread right after each accept, and calls
// shutdown() when it stops listening; shutdown() (and the destructor) wait
// until every connection has been served, so the server object outlives all
// connection threads. Threads share only reference-counted state with the
// queue, so a thread ending while the process exits touches nothing already
// destroyed.
//
// Failures: a connection that gets no thread (none can be started, or the
// descriptor to watch it cannot be made) is answered 503 and closed, and the
// cause is written to the console. When accept() did not note the socket
// (the seam of accepted_socket.hpp is not in effect), enqueue() throws an
// OtherFailure, which ends listening: serving without it would lose the
// limits silently.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(const ConnectionLimits& limits = {});
  ~ConnectionThreads() override;

  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void enqueue(std::function<void()> connection) override;
  void shutdown() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread watchdog_;  // shuts down connections whose head is overdue
};

}  // namespace tavrel::server
