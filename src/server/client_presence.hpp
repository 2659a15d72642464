// Whether the client of the request being served is still there.
//
// A route that works for long (decoding and measuring an upload) can ask this
// between pieces of work and stop early when no one will read its answer.
#pragma once

namespace tavrel::server {

// True when the peer of this thread's connection has closed or reset it, or
// shut down its sending side (a client that half-closes after its request
// counts as gone: an HTTP client does not do that and still wait for the
// answer). Never waits. False when called off a connection thread, and while
// the peer is connected. Thread-safe; meaningful on a route's own thread.
bool client_has_gone() noexcept;

}  // namespace tavrel::server
