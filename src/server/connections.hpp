// The service's connections: it accepts them on 127.0.0.1 itself, counts
// them, reads each request head within a deadline, hands each request to its
// responder and writes the answer. Built on Boost.Beast (HTTP/1.1 parsing)
// over Boost.Asio (sockets, timers), both header-only from Debian's
// libboost-dev; see README.md in this folder for why.
//
// One thread, the one that calls serve(), does every socket operation; a
// request whose route takes long runs on a thread of its own (see
// request_threads.hpp) and has its reads and writes done there, waiting for
// each; a quick route runs on the service's thread.
//
// Connections. At most `connections` are open at once. When a new one
// arrives and all are taken, the one that has waited longest for its request
// head (an idle keep-alive connection, or a client trickling its head) is
// ended to make room; when every connection is past its head (reading a
// body, in a route, writing an answer), the new one is answered "503 Service
// Unavailable" and closed. A flood of slow clients cannot keep the page from
// being served.
//
// Time-outs. A connection with no request under way ends when no byte of a
// new request arrives within keep_alive_timeout (counted from the accept or
// from the end of the previous answer), and when the whole head has not
// arrived within head_deadline of that same moment, however the bytes
// trickle. While a request is under way, one read of its body or one write
// of its answer may go read_timeout / write_timeout without progress; a route
// may work as long as it needs.
//
// Ending. An answer that ends its connection (Answer::final, a client that
// asked for it, a body left unread) is followed by the end of the sending
// side, so the client sees the end at once; what the client still sends is
// read and dropped for a moment so that closing never resets the connection
// under the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "server/http_message.hpp"

namespace tavrel::server {

// A page opens a handful of connections at once; the cap only bounds what a
// misbehaving local client can take (descriptors, threads) while staying far
// above any real use.
inline constexpr std::size_t MAX_CONNECTIONS = 128;

// A local client sends a request head in one piece; ten seconds is far more
// than one needs even on a loaded machine.
inline constexpr std::chrono::milliseconds REQUEST_HEAD_DEADLINE{10'000};

// Time a single read or write may go without progress. The peer is a local
// browser: a pause of this length means it is stuck or gone.
inline constexpr std::chrono::milliseconds CONNECTION_READ_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds CONNECTION_WRITE_TIMEOUT{10'000};

// How long an idle keep-alive connection (or a new one that has sent
// nothing) is kept waiting for its next request.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_TIMEOUT{5'000};

// The largest request head read: request line and header fields.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 64 * 1024;

struct ConnectionLimits {
  std::size_t connections = MAX_CONNECTIONS;
  std::chrono::milliseconds head_deadline = REQUEST_HEAD_DEADLINE;
  std::chrono::milliseconds read_timeout = CONNECTION_READ_TIMEOUT;
  std::chrono::milliseconds write_timeout = CONNECTION_WRITE_TIMEOUT;
  std::chrono::milliseconds keep_alive_timeout = KEEP_ALIVE_TIMEOUT;
};

// What a request is handed to, chosen as soon as its head has been read.
struct Responder {
  // Fills the answer; reads the body, if it wants it, through the reader.
  // What it throws is answered 500 and written to the console.
  std::function<void(const Request&, Answer&, BodyReader&)> respond;
  // Answers at once from memory without reading a body: runs on the
  // service's own thread. Otherwise the request gets a thread of its own.
  bool quick = false;
};

// Chooses the responder of a request. Runs on the service's thread and must
// not block.
using Router = std::function<Responder(const Request&)>;

// The service's listening socket and its connections. The constructor binds
// and listens; serve() serves until stop(). Thread-safe where stated.
class HttpConnections {
 public:
  // Listens on 127.0.0.1:port (0: a free port) with SO_REUSEADDR but not
  // SO_REUSEPORT, so no other process can bind the same port and take our
  // connections. Throws OtherFailure "cannot listen on 127.0.0.1:PORT:
  // <reason>" when it cannot.
  HttpConnections(int port, Router router, const ConnectionLimits& limits = {});
  // Must not be destroyed while serve() runs.
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // The port it listens on.
  int port() const;

  // Serves on the calling thread until stop(), then waits until every
  // connection and every request thread has ended, and returns. Throws
  // OtherFailure when the listening socket fails for good (after ending the
  // connections the same way). Call once.
  void serve();

  // Stops accepting and ends the connections that wait for a request head;
  // requests under way are answered, and their connections end after the
  // answer. Thread-safe; may be called before serve() and more than once.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What a request's own thread knows of its connection, for client presence
// (client_presence.hpp): the socket, and whether an interim "100 Continue"
// may still be sent on it (an HTTP/1.1 request whose answer has not begun).
struct ClientLine {
  int socket = -1;
  bool interim_allowed = false;
  bool interim_sent = false;
};

// On a request's own thread: its connection's line; nullptr elsewhere (on
// the service's thread too).
ClientLine* current_client_line() noexcept;

}  // namespace tavrel::server
