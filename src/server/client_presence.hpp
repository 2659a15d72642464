// Whether the client of the request being served is still there.
//
// A route that works for long (decoding and measuring a file) can ask this
// between pieces of work and stop early when no one will read its answer.
#pragma once

namespace tavrel::server {

// True when the peer of this request's connection has closed or reset it.
// A client that only shut its sending side after its request (legal HTTP)
// is still there: at the socket, that end of input looks like a close, so
// the first time it is seen, an interim "HTTP/1.1 100 Continue" is sent,
// which every HTTP/1.1 client reads past; a closed peer answers it with a
// reset, which this or a later call sees. (An HTTP/1.0 client gets no
// interim answer, so for it the end of input counts as gone.) Never waits.
// False off a request's own thread. Meaningful on a route's own thread.
bool client_has_gone() noexcept;

}  // namespace tavrel::server
