// A child process, started from an argument vector and watched through its
// output: the one place where the system runs other programs.
//
// The program runs without a shell, so no argument is ever read as shell
// syntax. Its stdin is /dev/null; its stdout and stderr are pipes that the
// owner reads together (so neither can fill and stall the child); it
// inherits no other descriptor, also none that lacks FD_CLOEXEC; SIGPIPE and
// SIGXFSZ are at their defaults and no signal is blocked, whatever the
// parent does with them. The object is passive: nothing happens unless its
// owner calls it. Destroying it while the child runs kills the child
// (SIGKILL) and reaps it, so a child never outlives its owner's scope, also
// when the owner unwinds. One thread uses an object at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavrel {

class Subprocess {
 public:
  // Starts argv[0] (a path: no search) with `argv` as its arguments and the
  // parent's environment. Throws OtherFailure ("cannot run PROGRAM: reason")
  // when it cannot be started.
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  using Sink = std::function<void(const char* data, std::size_t size)>;

  // Waits up to `timeout` for output, and hands what one read of each ready
  // pipe gives to `out` (stdout) or `err` (stderr). False once both pipes
  // have ended (the child closed them, usually by exiting); true otherwise,
  // also when nothing came. Throws OtherFailure when a pipe cannot be read;
  // what a sink throws passes through.
  bool read_output(std::chrono::milliseconds timeout, const Sink& out, const Sink& err);

  // How the child ended.
  struct Ending {
    bool exited = false;  // by exit(); else by a signal
    int code = 0;         // exit status, or the signal's number
  };
  // Waits for the child to end and reaps it; once reaped, returns that same
  // ending again without waiting. Throws OtherFailure, now and at every later
  // call, when the ending cannot be learned (the child was reaped elsewhere,
  // as the system does while SIGCHLD is ignored).
  Ending wait();

  // The child's process id. It stays the same after wait(), when the system
  // may already have given it to another process: signal it only before.
  pid_t pid() const { return pid_; }
  // True until the child's stdout has ended.
  bool stdout_open() const { return out_ >= 0; }

 private:
  // Waits for the child and reaps it: sets ending_, or wait_error_ when
  // that fails.
  void reap() noexcept;

  pid_t pid_ = -1;
  bool reaped_ = false;  // reaped, or found gone: its pid is no longer ours
  Ending ending_;
  int wait_error_ = 0;  // errno of a failed reap
  int out_ = -1;  // read ends, -1 once ended
  int err_ = -1;
  std::vector<char> buffer_;
};

// Kills (SIGKILL) every child a Subprocess of this process still runs,
// stopped ones included, without waiting for them: for a process about to
// end, whose children must not outlive it. Safe from any thread.
void kill_live_subprocesses() noexcept;

}  // namespace tavrel
