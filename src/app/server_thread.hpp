// The server thread: the local service running in the background of a
// program whose main thread does something else (the window, or waiting for a
// signal).
#pragma once

#include <filesystem>
#include <string>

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

// The service's context for a program of the launch state: the opened files
// (OPENED_FILES), a fresh session token, the resource folder beside the
// program and the launch state's startup_error slot. Throws when the system's
// random source cannot give a token.
server::ServiceContext launch_service_context();

// Waits up to `timeout_seconds` until the service started by
// start_server_thread listens on `port` and accepts a connection there:
// true then; false as soon as the server thread records a failure, or at the
// end of the wait. Whatever else accepts on the port (another instance that
// took the same port) never counts.
bool wait_until_listening(int port, double timeout_seconds);

// What the server thread recorded as its failure, or the text for a service
// that failed without a word: "Server failed to start (unknown error)".
std::string startup_failure_text();

// Ends the requests still running (their decoders killed, their upload
// folders removed), flushes the standard streams and ends the process with
// `status`, without destroying static objects under the server thread that
// still runs.
[[noreturn]] void end_process(int status);

}  // namespace tavrel::app
