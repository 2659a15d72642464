#include "server/client_presence.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <string_view>

#include "server/connections.hpp"

namespace tavrel::server {
namespace {

// What the socket reports now: 0 while the peer may still send, else the
// poll events that say otherwise.
short socket_ending(int socket) {
  pollfd watched{socket, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) <= 0) return 0;
  return watched.revents;
}

}  // namespace

bool client_has_gone() noexcept {
  ClientLine* line = current_client_line();
  if (!line || line->socket < 0) return false;
  short ending = socket_ending(line->socket);
  if (ending & (POLLHUP | POLLERR)) return true;
  if (!(ending & POLLRDHUP)) return false;
  // End of input: a close, or only the end of the client's sending.
  if (!line->interim_allowed) return true;
  if (line->interim_sent) return false;
  line->interim_sent = true;
  static constexpr std::string_view INTERIM = "HTTP/1.1 100 Continue\r\n\r\n";
  if (::send(line->socket, INTERIM.data(), INTERIM.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(INTERIM.size())) {
    return true;
  }
  return (socket_ending(line->socket) & (POLLHUP | POLLERR)) != 0;
}

}  // namespace tavrel::server
