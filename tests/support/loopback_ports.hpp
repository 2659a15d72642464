// Loopback ports held by a test (bound and listening or not, so that the
// port search and the readiness wait meet known answers), and client
// connections to them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavrel::testing {

// A TCP socket bound to 127.0.0.1:port, listening or not. A bound socket that
// does not listen refuses connections and keeps others from binding the port.
class BoundPort {
 public:
  static std::optional<BoundPort> bind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return BoundPort(fd, port);
  }
  BoundPort(BoundPort&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  BoundPort& operator=(BoundPort&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
  }
  ~BoundPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  void listen() {
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  }
  int port() const { return port_; }

 private:
  BoundPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// `count` consecutive ports on 127.0.0.1, all bound by this process (none
// listening yet), below the ephemeral range so that no outgoing connection
// can be given one of them as its own port.
inline std::vector<BoundPort> bind_consecutive_ports(int count) {
  for (int base = 20000 + (::getpid() % 50) * 100; base < 32000; base += 137) {
    std::vector<BoundPort> ports;
    for (int port = base; port < base + count; ++port) {
      std::optional<BoundPort> bound = BoundPort::bind(port);
      if (!bound) break;
      ports.push_back(std::move(*bound));
    }
    if (static_cast<int>(ports.size()) == count) return ports;
  }
  throw std::runtime_error("no block of free ports");
}

// A client connection to 127.0.0.1:port; -1 when it cannot be made.
inline int connect_loopback(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

}  // namespace tavrel::testing
