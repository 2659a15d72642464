// The server thread: the local service running in the background of a
// program whose main thread does something else (the window, or waiting for a
// signal).
#pragma once

#include <filesystem>

#include "server/server.hpp"

namespace tavrel::app {

// Starts run_server(port, context) on a thread that nothing joins or stops; it
// ends with the process, so its owner must end the process with _exit rather
// than return from main. The thread owns `context`. A failure that run_server
// did not record itself is recorded in context.startup_error all the same.
void start_server_thread(int port, server::ServiceContext context);

// The running program's own file, links resolved; the resource folder is
// found beside it.
std::filesystem::path own_executable();

}  // namespace tavrel::app
