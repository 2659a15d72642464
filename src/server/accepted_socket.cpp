#include "server/accepted_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tavrel::server {
namespace {

thread_local int accepted_socket = -1;

}  // namespace

int take_accepted_socket() noexcept {
  int socket = accepted_socket;
  accepted_socket = -1;
  return socket;
}

}  // namespace tavrel::server

// Takes the place of the C library's accept() for the whole program; see
// accepted_socket.hpp.
extern "C" int accept(int listening, sockaddr* address, socklen_t* length) {
  int socket = ::accept4(listening, address, length, 0);
  int error = errno;
  tavrel::server::accepted_socket = socket;
  errno = error;  // the caller reads errno after a failure (EMFILE, say)
  return socket;
}
