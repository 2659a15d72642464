// The socket the HTTP library has just accepted, for the task queue that is
// handed its connection.
//
// Why this exists: the library's accept loop accepts each connection itself
// and passes the task queue only a closure that serves it; the socket stays
// inside the closure. The connection threads need it: to refuse a connection
// when every thread is busy, to end one whose request head does not arrive in
// time, and to tell a route whether its client has gone.
//
// So accepted_socket.cpp defines the C function accept() for the whole
// program. It is the C library's accept (accept4 with no flags) that also
// notes each socket it returns in a slot of the calling thread. The library's
// accept loop calls accept() and then, on the same thread and before the next
// accept, the task queue's enqueue(), which takes the socket from the slot.
//
// Why our accept() is the one the library calls: the library is a shared
// object that refers to accept, and the dynamic linker binds that reference
// to the first definition in the program's global scope, the executable's,
// which the executable exports (it is linked with -rdynamic, and the linker
// exports any definition a shared object on the link line refers to). The
// sanitizers' runtimes come later in that scope; they still see the call
// through their own accept4. connection_threads.cpp refers to
// take_accepted_socket(), so every program that uses the server library links
// this file in. The library version we build against (0.11) calls accept();
// a version that called accept4() would leave the slot empty, and
// ConnectionThreads says so loudly at the first connection.
//
// Any other caller of accept() in the process gets exactly the C library's
// behaviour; the slot is per thread and only ConnectionThreads reads it.
#pragma once

namespace tavrel::server {

// The socket that the last accept() on this thread returned, if it succeeded
// and no one has taken it since; -1 otherwise. Empties the slot.
int take_accepted_socket() noexcept;

}  // namespace tavrel::server
