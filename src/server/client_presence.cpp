#include "server/client_presence.hpp"

#include <poll.h>

#include "server/connection_threads.hpp"

namespace tavrel::server {

bool client_has_gone() noexcept {
  const int socket = current_connection_socket();
  if (socket < 0) return false;
  pollfd watched{socket, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) <= 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace tavrel::server
