#include "app/loopback_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>


namespace tavrel::app {
namespace {

enum class Probe { accepted, not_accepted, no_socket };

using Clock = std::chrono::steady_clock;

// Tries one TCP connection to 127.0.0.1:port, giving up after `timeout`. A
// refusal, a time-out or any error while connecting counts as not accepted;
// only a socket that cannot be made at all is an error of the probe itself.
Probe probe_port(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::no_socket;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  bool accepted = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = Clock::now() + timeout;
    pollfd waiting{fd, POLLOUT, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;  // time-out, poll failure or a finished connect
    }
  }
  ::close(fd);
  return accepted ? Probe::accepted : Probe::not_accepted;
}

}  // namespace

int find_free_port(int start_port) {
  for (int port = start_port; port < start_port + 100; ++port) {
    Probe result = probe_port(port, std::chrono::milliseconds(100));
    if (result == Probe::not_accepted) return port;
  }
  return start_port;
}

bool wait_for_server(int port, double timeout_seconds) {
  // Elapsed time on the monotonic clock: a change of the time of day during
  // the wait neither cuts it short nor stretches it.
  const auto start = Clock::now();
  const std::chrono::duration<double> budget(timeout_seconds);
  while (Clock::now() - start < budget) {
    if (probe_port(port, std::chrono::milliseconds(500)) == Probe::accepted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace tavrel::app
