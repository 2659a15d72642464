// Running a command-line program with its stdout somewhere it cannot write
// (a full device, a closed descriptor, a pipe nobody reads) or in a file, and
// what came of it. For the tools' tests; each call stands alone.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tavrel::testing {

enum class Stdout { file, full_device, closed, pipe_nobody_reads };

inline const char* stdout_name(Stdout where) {
  switch (where) {
    case Stdout::file:
      return "a file";
    case Stdout::full_device:
      return "/dev/full";
    case Stdout::closed:
      return "closed";
    case Stdout::pipe_nobody_reads:
      return "a pipe nobody reads";
  }
  return "?";
}

struct ProgramEnd {
  int exit_status;  // -1 when the program did not exit (a signal ended it)
  int signal;       // the signal that ended it, or 0
  std::string out;  // what reached stdout when it was a file
  std::string err;
};

// Runs `program` with `arguments`, stdout as `where` says, stderr to a file in
// `folder`, and waits for it.
inline ProgramEnd run_program(const std::string& program, const std::vector<std::string>& arguments,
                              Stdout where, const TempFolder& folder) {
  const std::string out_path = folder.file("program.out");
  const std::string err_path = folder.file("program.err");
  int pipe_ends[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (where) {
    case Stdout::file:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stdout::full_device:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Stdout::pipe_nobody_reads:
      if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
      ::close(pipe_ends[0]);  // nobody will ever read
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  // Broken pipes end a process by default, whatever this test process does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          where == Stdout::file ? read_file(out_path) : std::string(), read_file(err_path)};
}

// Every way stdout can fail, with the reason the program should give on
// stderr (none for a pipe nobody reads: that reader stopped on purpose).
struct FailingStdout {
  Stdout where;
  const char* reason;
};
inline const std::vector<FailingStdout> kFailingStdouts = {
    {Stdout::full_device, "No space left on device"},
    {Stdout::closed, "Bad file descriptor"},
    {Stdout::pipe_nobody_reads, nullptr},
};

// `text` without any control character but line breaks, nor a stray byte
// that is not UTF-8's (a lead byte is not checked against its followers).
inline bool safe_for_a_terminal(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7F || c >= 0xF5 || c == 0xC0 || c == 0xC1) return false;
  }
  return true;
}

// Every byte of `bytes` as two lowercase hex digits.
inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tavrel::testing
