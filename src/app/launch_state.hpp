// The launch state, fixed on the main thread before the server thread starts:
// the audio files the application was opened with, the port of the local
// service (chosen by loopback_probe.hpp), and the slot for the server
// thread's failure.
#pragma once

#include <string>
#include <vector>

#include "server/startup_error.hpp"

namespace tavrel::app {

// Absolute, lexically normalised paths of the audio files named on the command
// line, in argument order, duplicates kept. Filled once by capture_opened_files.
extern std::vector<std::string> OPENED_FILES;

// The TCP port of the local service on 127.0.0.1; set once from find_free_port.
extern int PORT;

// Written at most once by the server thread; read by main after a failed wait.
extern server::StartupError startup_error;

// Appends to OPENED_FILES every argument (after argv[0]) that, after tilde
// expansion, names a regular file (links followed) with one of the eight
// extensions; made absolute and normalised without resolving links. Drops the
// others silently.
void capture_opened_files(int argc, const char* const* argv);

}  // namespace tavrel::app
