// A real service on loopback for the server tests: a private resource folder
// with a page, a fresh session token, run_server on a free port in a
// background thread, and clients that carry the right Host and cookie.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/server.hpp"
#include "loopback_ports.hpp"
#include "test_support.hpp"

namespace tavrel::testing {

namespace fs = std::filesystem;

inline constexpr const char* PAGE_TEXT = "<!doctype html><title>Tavrel</title><p>player page</p>\n";

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_port() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  return ntohs(address.sin_port);
}

// True when a TCP connection to 127.0.0.1:port is accepted now.
inline bool port_accepts(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool accepted = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return accepted;
}

// run_server on a background thread. The constructor returns once the port
// accepts connections or run_server has returned (a failed set-up); the
// destructor stops the service and waits for it.
class RunningService {
 public:
  explicit RunningService(server::ServiceContext context, int port = free_port())
      : port_(port), context_(std::move(context)) {
    context_.startup_error = &startup_error_;
    context_.stopper = &stopper_;
    thread_ = std::thread([this] {
      server::run_server(port_, context_);
      returned_ = true;
    });
    while (!returned_ && !port_accepts(port_)) std::this_thread::yield();
  }
  ~RunningService() { stop(); }

  // Ends serving and waits until run_server has returned.
  void stop() {
    if (!thread_.joinable()) return;
    stopper_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  bool returned() const { return returned_; }
  const server::StartupError& startup_error() const { return startup_error_; }
  const server::ServiceContext& context() const { return context_; }

 private:
  int port_;
  server::ServiceContext context_;
  server::StartupError startup_error_;
  server::ServiceStopper stopper_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// The usual test set-up: a resource folder holding templates/index.html, a
// token, the given opened files, and the service running on them.
class ServiceTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> opened_files = {}) {
    fs::create_directories(resources_.path() / "templates");
    write_file(resources_.path() / "templates" / "index.html", PAGE_TEXT);
    server::ServiceContext context;
    context.opened_files = std::move(opened_files);
    context.session_token = server::make_session_token();
    context.resource_folder = resources_.path();
    service_ = std::make_unique<RunningService>(std::move(context));
    ASSERT_FALSE(service_->returned()) << service_->startup_error().read().value_or("");
  }

  int port() const { return service_->port(); }
  const std::string& token() const { return service_->context().session_token; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }
  fs::path page_file() const { return resources_.path() / "templates" / "index.html"; }

  // A client with the Host the library sends and the session cookie.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_default_headers({{"Cookie", "tavrel_session=" + token()}});
    return c;
  }

  TempFolder resources_;
  std::unique_ptr<RunningService> service_;
};

// `n` bytes of noise, the same for the same seed: file contents no coding
// can mistake for text.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// Paths in `folder` that name no regular file, for the routes that read
// local files: empty, a folder, missing, a dangling link, a FIFO (which
// would block a read), under a missing folder, and one holding a NUL byte
// (cut there, it would name a real file).
inline std::vector<std::string> paths_of_no_regular_file(const fs::path& folder) {
  fs::create_symlink(folder / "gone.wav", folder / "dangling.wav");
  ::mkfifo((folder / "pipe.wav").c_str(), 0600);
  write_file(folder / "real.wav", "RIFF");
  return {"",
          folder.string(),
          (folder / "missing.wav").string(),
          (folder / "dangling.wav").string(),
          (folder / "pipe.wav").string(),
          (folder / "missing" / "x").string(),
          (folder / "real.wav").string() + std::string(1, '\0') + ".txt"};
}

// Sends raw bytes on a fresh connection; reads until the service closes it.
// When `half_close` is set, the sending side is shut after the request so
// that a service waiting for more body sees its end.
inline std::string raw_exchange(int port, const std::string& request, bool half_close = false) {
  int sock = connect_loopback(port);
  if (sock < 0) return {};
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(sock, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(sock);
  return answer;
}

// One raw connection, for exchanges the HTTP client hides: several answers
// on one connection, and whether the service ends it.
class RawConnection {
 public:
  explicit RawConnection(int port) : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawConnection() { ::close(sock_); }

  void send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(sock_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next whole answer (head and a body of its Content-Length), or what
  // arrived before the service closed the connection.
  std::string read_answer() {
    for (;;) {
      auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        auto at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(pending_.substr(at + 16));
        std::size_t total = head_end + 4 + length;
        if (pending_.size() >= total) {
          std::string answer = pending_.substr(0, total);
          pending_.erase(0, total);
          return answer;
        }
      }
      char buffer[4096];
      ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::exchange(pending_, std::string());
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whatever arrives next (at least one byte unless the connection ends).
  std::string read_some() {
    if (!pending_.empty()) return std::exchange(pending_, std::string());
    char buffer[4096];
    ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int sock_;
  std::string pending_;
};

}  // namespace tavrel::testing
