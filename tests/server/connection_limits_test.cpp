// Connections under pressure: a route sees its own connection, slow request
// heads are ended at their deadline while slow bodies, routes and answers
// are not, a new connection takes the place of the one waiting longest for
// its head, connections beyond the cap are refused with 503,
// client_has_gone() sees a peer leave but not one that only stopped sending,
// and the real service keeps answering its page while a thousand clients
// trickle their heads.
//
// Real servers on loopback: the service's connections with test routes
// (short deadlines, small caps), and the real service through its fixture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/client_presence.hpp"
#include "server/answers.hpp"
#include "server/connections.hpp"
#include "service_fixture.hpp"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool send_all(int sock, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives on `sock` until `done(received)` holds, the peer ends the
// connection, or `patience` runs out.
struct Reading {
  std::string received;
  bool ended = false;  // the peer closed or reset the connection
};

template <class Done>
Reading read_until(int sock, Done done, milliseconds patience) {
  Reading reading;
  const auto give_up = Clock::now() + patience;
  while (!done(reading.received)) {
    auto left = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
    if (left <= 0ms) break;
    pollfd watched{sock, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reading.ended = true;
      break;
    }
    reading.received.append(buffer, static_cast<std::size_t>(n));
  }
  return reading;
}

Reading read_to_end(int sock, milliseconds patience) {
  return read_until(sock, [](const std::string&) { return false; }, patience);
}

// One answer with a Content-Length, or a chunked one up to its last chunk.
bool holds_whole_answer(const std::string& text) {
  auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  auto head = text.substr(0, head_end);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    return text.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
  }
  auto at = head.find("Content-Length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  return text.size() >= head_end + 4 + length;
}

Reading read_answer(int sock, milliseconds patience) {
  return read_until(sock, holds_whole_answer, patience);
}

// The body of an answer with a Content-Length ("" when incomplete).
std::string body_of(const std::string& answer) {
  auto head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

// Patience for what must happen but has no time of its own: far beyond any
// normal delay, so that only a hang exhausts it.
constexpr milliseconds HANG = 30s;

// The service's connections with routes that make each phase of a
// connection last.
class PlainServer {
 public:
  explicit PlainServer(const server::ConnectionLimits& limits)
      : limits_(limits), connections_(0, [this](const server::Request& req) { return route(req); }, limits) {
    thread_ = std::thread([this] { connections_.serve(); });
  }

  ~PlainServer() {
    {
      std::lock_guard lock(mutex_);
      release_all_ = true;
      changed_.notify_all();
    }
    connections_.stop();
    thread_.join();
  }

  int port() const { return connections_.port(); }
  const server::ConnectionLimits& limits() const { return limits_; }

  // "GET /hold?id=N": the route notes client_has_gone() as it starts, then
  // waits until the client has gone or the test releases it.
  struct Hold {
    bool started = false;
    bool gone_at_start = false;
    std::optional<bool> gone;  // how the wait ended: true when the client went
    bool released = false;
  };

  bool wait_started(int id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, HANG, [&] { return holds_[id].started; });
  }
  std::optional<bool> wait_ended(int id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, HANG, [&] { return holds_[id].gone.has_value(); });
    return holds_[id].gone;
  }
  void release(int id) {
    std::lock_guard lock(mutex_);
    holds_[id].released = true;
    changed_.notify_all();
  }
  bool gone_at_start(int id) {
    std::lock_guard lock(mutex_);
    return holds_[id].gone_at_start;
  }

 private:
  using Handler = std::function<void(const server::Request&, server::Answer&, server::BodyReader&)>;

  server::Responder route(const server::Request& req) {
    auto text = [](server::Answer& res, std::string body) {
      server::send_answer(res, 200, std::move(body), "text/plain");
    };
    if (req.path == "/hello") {
      return {[text](const server::Request&, server::Answer& res, server::BodyReader&) { text(res, "hello"); },
              true};
    }
    Handler handler;
    if (req.path == "/peer-port") {
      // The client's port as seen from the socket the request's thread holds.
      handler = [text](const server::Request&, server::Answer& res, server::BodyReader&) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const server::ClientLine* line = server::current_client_line();
        bool known = line && ::getpeername(line->socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
        text(res, known ? std::to_string(ntohs(peer.sin_port)) : "none");
      };
    } else if (req.path == "/hold") {
      handler = [this, text](const server::Request& req, server::Answer& res, server::BodyReader&) {
        int id = std::stoi(req.param("id"));
        bool gone_at_start = server::client_has_gone();
        std::unique_lock lock(mutex_);
        holds_[id].started = true;
        holds_[id].gone_at_start = gone_at_start;
        changed_.notify_all();
        bool gone = false;
        while (!holds_[id].released && !release_all_) {
          lock.unlock();
          gone = server::client_has_gone();
          lock.lock();
          if (gone) break;
          changed_.wait_for(lock, 2ms);
        }
        holds_[id].gone = gone;
        changed_.notify_all();
        text(res, "held");
      };
    } else if (req.path == "/count") {
      // Phases longer than the head deadline.
      handler = [text](const server::Request&, server::Answer& res, server::BodyReader& body) {
        std::size_t count = 0;
        body.read([&](const char*, std::size_t size) { return count += size, true; });
        text(res, std::to_string(count));
      };
    } else if (req.path == "/slow-route") {
      handler = [this, text](const server::Request&, server::Answer& res, server::BodyReader&) {
        std::this_thread::sleep_for(2 * limits_.head_deadline);
        text(res, "done");
      };
    } else if (req.path == "/slow-answer") {
      struct SlowPieces : server::AnswerSource {
        explicit SlowPieces(milliseconds pause) : pause(pause) {}
        std::size_t size() const override { return 8 * 6; }
        bool write_all(const std::function<bool(const char*, std::size_t)>& write) const override {
          for (int piece = 0; piece < 8; ++piece) {
            std::this_thread::sleep_for(pause);
            if (!write("piece\n", 6)) return false;
          }
          return true;
        }
        milliseconds pause;
      };
      handler = [this](const server::Request&, server::Answer& res, server::BodyReader&) {
        server::send_answer(res, 200, std::make_shared<const SlowPieces>(limits_.head_deadline / 4), "text/plain");
      };
    } else {
      handler = [](const server::Request&, server::Answer& res, server::BodyReader&) {
        server::send_answer(res, 404, "no such route", "text/plain");
      };
    }
    return {handler, false};
  }

  server::ConnectionLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Hold> holds_;
  bool release_all_ = false;
  server::HttpConnections connections_;
  std::thread thread_;
};

server::ConnectionLimits short_limits(std::size_t connections) {
  server::ConnectionLimits limits;
  limits.connections = connections;
  limits.head_deadline = 1s;
  // Longer than any pause of the clients below, so that only the head
  // deadline can end them.
  limits.read_timeout = 5s;
  limits.write_timeout = 5s;
  limits.keep_alive_timeout = 5s;
  return limits;
}

// Lets the process hold a thousand clients and the server's side of them.
void raise_descriptor_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2600u) << "too few descriptors for this test";
}

TEST(Connections, RouteSeesItsOwnConnection) {
  PlainServer server(short_limits(4));
  for (int round = 0; round < 3; ++round) {
    int sock = connect_loopback(server.port());
    ASSERT_GE(sock, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length), 0);
    ASSERT_TRUE(send_all(sock, "GET /peer-port HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto answer = read_to_end(sock, HANG);
    ::close(sock);
    EXPECT_EQ(body_of(answer.received), std::to_string(ntohs(local.sin_port))) << answer.received;
  }
  // Off a request's thread there is no connection.
  EXPECT_EQ(server::current_client_line(), nullptr);
  EXPECT_FALSE(server::client_has_gone());
}

// Each case runs on its own connection, all at once.
TEST(Connections, HeadDeadlineEndsOnlySlowHeads) {
  PlainServer server(short_limits(8));
  const milliseconds deadline = server.limits().head_deadline;
  const std::string long_header = "X-Slow: " + std::string(300, 'a') + "\r\n";

  // Trickles `bytes` a byte every 100 ms until the connection ends; true when
  // the service ended it before all were sent.
  auto trickle = [](int sock, const std::string& bytes) {
    for (char byte : bytes) {
      if (!send_all(sock, std::string(1, byte))) return true;
      pollfd watched{sock, POLLIN, 0};
      if (::poll(&watched, 1, 100) > 0) return true;
    }
    return false;
  };

  struct Outcome {
    std::string answers;      // every byte the service sent
    bool ended = false;       // the service closed the connection
    milliseconds elapsed{};   // from the start of the slow phase to the end
  };
  struct Case {
    const char* name;
    bool cut;  // whether the deadline must end the connection
    std::function<Outcome(int sock)> run;
  };
  const Case cases[] = {
      {"head trickled from the accept", true,
       [&](int sock) {
         Outcome out;
         auto start = Clock::now();
         trickle(sock, "GET /hello HTTP/1.1\r\nHost: x\r\n" + long_header);
         auto rest = read_to_end(sock, HANG);
         out.answers = rest.received;
         out.ended = rest.ended;
         out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
         return out;
       }},
      // The first request outlasts the deadline of its own head, so the
      // second head's deadline must count from the end of the first answer.
      {"second head trickled on a kept-alive connection", true,
       [&](int sock) {
         Outcome out;
         send_all(sock, "GET /slow-route HTTP/1.1\r\nHost: x\r\n\r\n");
         auto first = read_answer(sock, HANG);
         auto start = Clock::now();
         trickle(sock, "GET /hello HTTP/1.1\r\nHost: x\r\n" + long_header);
         auto rest = read_to_end(sock, HANG);
         out.answers = first.received + rest.received;
         out.ended = rest.ended;
         out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
         return out;
       }},
      {"body trickled past the deadline", false,
       [&](int sock) {
         Outcome out;
         auto start = Clock::now();
         send_all(sock, "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n");
         trickle(sock, std::string(30, 'b'));
         auto answer = read_answer(sock, HANG);
         out.answers = answer.received;
         out.ended = answer.ended;
         out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
         return out;
       }},
      {"route working past the deadline", false,
       [&](int sock) {
         Outcome out;
         auto start = Clock::now();
         send_all(sock, "GET /slow-route HTTP/1.1\r\nHost: x\r\n\r\n");
         auto answer = read_answer(sock, HANG);
         out.answers = answer.received;
         out.ended = answer.ended;
         out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
         return out;
       }},
      {"answer written past the deadline", false,
       [&](int sock) {
         Outcome out;
         auto start = Clock::now();
         send_all(sock, "GET /slow-answer HTTP/1.1\r\nHost: x\r\n\r\n");
         auto answer = read_answer(sock, HANG);
         out.answers = answer.received;
         out.ended = answer.ended;
         out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
         return out;
       }},
  };

  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&server, &c] {
      int sock = connect_loopback(server.port());
      Outcome out = sock >= 0 ? c.run(sock) : Outcome{};
      if (sock >= 0) ::close(sock);
      return out;
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Outcome out = outcomes[i].get();
    SCOPED_TRACE(c.name);
    if (c.cut) {
      EXPECT_TRUE(out.ended) << "still open after " << out.elapsed.count() << " ms";
      // Ended by the deadline, not by something sooner.
      EXPECT_GE(out.elapsed, deadline / 2);
      // No answer to the trickled head (the kept-alive case has its first).
      auto answered = std::string_view(c.name).starts_with("second") ? 1u : 0u;
      std::size_t answers = 0;
      for (auto at = out.answers.find("HTTP/1.1 "); at != std::string::npos;
           at = out.answers.find("HTTP/1.1 ", at + 1)) {
        ++answers;
      }
      EXPECT_EQ(answers, answered) << out.answers;
    } else {
      EXPECT_GT(out.elapsed, deadline);
      EXPECT_EQ(out.answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.answers;
      EXPECT_TRUE(holds_whole_answer(out.answers)) << out.answers;
    }
  }
}

TEST(Connections, NewConnectionTakesThePlaceOfTheLongestWaitingHead) {
  PlainServer server(short_limits(2));
  // One connection busy in a route, one with a client that trickles its head.
  int busy = connect_loopback(server.port());
  ASSERT_TRUE(send_all(busy, "GET /hold?id=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server.wait_started(1));
  int slow = connect_loopback(server.port());
  ASSERT_TRUE(send_all(slow, "GET /hello HTTP/1.1\r\nHo"));

  int fresh = connect_loopback(server.port());
  ASSERT_TRUE(send_all(fresh, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = read_answer(fresh, HANG);
  EXPECT_EQ(body_of(answer.received), "hello") << answer.received;

  auto ended = read_to_end(slow, HANG);
  EXPECT_TRUE(ended.ended);
  EXPECT_EQ(ended.received, "");

  // The route's connection was left alone.
  server.release(1);
  EXPECT_EQ(server.wait_ended(1), std::optional<bool>(false));
  EXPECT_EQ(body_of(read_answer(busy, HANG).received), "held");
  for (int sock : {busy, slow, fresh}) ::close(sock);
}

TEST(Connections, ConnectionBeyondBusyConnectionsIsRefusedWith503AndClosed) {
  PlainServer server(short_limits(2));
  int first = connect_loopback(server.port());
  int second = connect_loopback(server.port());
  ASSERT_TRUE(send_all(first, "GET /hold?id=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(send_all(second, "GET /hold?id=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server.wait_started(1));
  ASSERT_TRUE(server.wait_started(2));

  int refused = connect_loopback(server.port());
  ASSERT_TRUE(send_all(refused, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reading = read_to_end(refused, HANG);
  EXPECT_TRUE(reading.ended);
  EXPECT_EQ(reading.received.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
      << reading.received;
  EXPECT_NE(reading.received.find("Connection: close\r\n"), std::string::npos);
  ::close(refused);

  // Refusing is not a state: once a connection has ended, connections are
  // served again. (It ends a moment after its client has read the answer,
  // so a connection made at once may still be refused.)
  server.release(1);
  EXPECT_EQ(body_of(read_answer(first, HANG).received), "held");
  ::close(first);
  std::string served;
  for (auto give_up = Clock::now() + HANG; served != "hello" && Clock::now() < give_up;) {
    int later = connect_loopback(server.port());
    send_all(later, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    served = body_of(read_answer(later, HANG).received);
    ::close(later);
    if (served != "hello") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(served, "hello");
  ::close(second);
}

// A client that only shuts its sending side after its request is still
// there: it reads an interim "100 Continue" and then its answer.
TEST(Connections, ClientHasGoneOnceThePeerLeavesNotWhenItOnlyStopsSending) {
  PlainServer server(short_limits(8));
  struct Case {
    const char* name;
    int (*leave)(int sock);  // returns the socket if still open, else -1
    bool gone;
  };
  const Case cases[] = {
      {"closes", [](int sock) { return ::close(sock), -1; }, true},
      {"resets",
       [](int sock) {
         linger abort{1, 0};
         ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         return ::close(sock), -1;
       },
       true},
      {"shuts its sending side", [](int sock) { return ::shutdown(sock, SHUT_WR), sock; }, false},
      {"stays", [](int sock) { return sock; }, false},
  };
  std::vector<int> socks;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int sock = connect_loopback(server.port());
    ASSERT_GE(sock, 0);
    socks.push_back(sock);
    int id = static_cast<int>(i);
    ASSERT_TRUE(send_all(sock, "GET /hold?id=" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(server.wait_started(id)) << cases[i].name;
    EXPECT_FALSE(server.gone_at_start(id)) << cases[i].name;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) socks[i] = cases[i].leave(socks[i]);
  // The half-closed client hears from its route once the route has seen the
  // end of its input.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const Reading heard = read_until(socks[2], [&](const std::string& text) { return text.size() >= interim.size(); }, HANG);
  EXPECT_EQ(heard.received, interim);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int id = static_cast<int>(i);
    // The staying clients' routes are released once the others have been
    // seen to go, so they have had as long to (wrongly) see their clients gone.
    if (!cases[i].gone) server.release(id);
    EXPECT_EQ(server.wait_ended(id), std::optional<bool>(cases[i].gone)) << cases[i].name;
  }
  const std::string half_closed = read_to_end(socks[2], HANG).received;
  EXPECT_EQ(half_closed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << half_closed;
  EXPECT_EQ(body_of(half_closed), "held") << half_closed;
  const std::string stayed = read_answer(socks[3], HANG).received;
  EXPECT_EQ(stayed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stayed;
  for (int sock : socks) {
    if (sock >= 0) ::close(sock);
  }
}

// The real service while a thousand clients trickle their request heads: the
// page and its data are still answered, and the clients beyond the cap are
// closed, both before any of those clients reaches its head deadline.
class ServiceUnderSlowClients : public ServiceTest {
 protected:
  void SetUp() override {
    raise_descriptor_limit();
    start({"/music/a.wav"});
  }
};

TEST_F(ServiceUnderSlowClients, PageIsAnsweredAndClientsBeyondTheCapAreClosed) {
  constexpr std::size_t CLIENTS = 1000;
  const auto start_time = Clock::now();
  const auto first_deadline = start_time + server::REQUEST_HEAD_DEADLINE;

  std::vector<int> slow;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    int sock = connect_loopback(port());
    ASSERT_GE(sock, 0) << "client " << i;
    slow.push_back(sock);
    send_all(sock, "GET /opened-files HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
  }
  std::atomic<bool> stop_trickling{false};
  std::thread trickler([&] {
    while (!stop_trickling) {
      for (int sock : slow) ::send(sock, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop_trickling; ++i) std::this_thread::sleep_for(50ms);
    }
  });

  auto c = client();
  c->set_read_timeout(HANG);
  for (const char* path : {"/opened-files", "/"}) {
    auto res = c->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  EXPECT_LT(Clock::now(), first_deadline) << "the answers waited for slow clients' deadlines";

  // Count the slow clients the service has closed (end of stream, reset, or a
  // 503), until all but those a thread can hold are closed.
  std::vector<int> open = slow;
  std::size_t closed_count = 0;
  while (closed_count < CLIENTS - server::MAX_CONNECTIONS && Clock::now() < first_deadline) {
    std::vector<pollfd> watched;
    for (int sock : open) watched.push_back({sock, POLLIN, 0});
    ::poll(watched.data(), watched.size(), 100);
    open.clear();
    for (const pollfd& w : watched) {
      char buffer[512];
      ssize_t n = w.revents ? ::recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT) : -1;
      bool still_open = !w.revents || (n < 0 && errno == EAGAIN);
      auto text = std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0 && !text.starts_with("HTTP/1.1 503 ")) ADD_FAILURE() << "a slow client got " << text;
      if (still_open) {
        open.push_back(w.fd);
      } else {
        ++closed_count;
      }
    }
  }
  EXPECT_GE(closed_count, CLIENTS - server::MAX_CONNECTIONS);

  stop_trickling = true;
  trickler.join();
  for (int sock : slow) ::close(sock);
}

}  // namespace
}  // namespace tavrel::testing
