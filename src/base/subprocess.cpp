/*
 * Starts a program with its stdout and stderr on pipes and later learns how it ended. The
 * constructor makes the pipes, describes the child's descriptors and signals to posix_spawn, and
 * records the new pid in a process-wide set guarded by live_mutex. read_output polls the pipes,
 * takes one read from each ready one and closes it at its end. wait and the destructor both finish
 * through reap, which collects the ending once and removes the pid from the set that
 * kill_live_subprocesses goes through.
 */
#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/failure.hpp"

extern char** environ;

namespace tavrel {
namespace {

// The children started and not yet reaped.
std::mutex live_mutex;
// Callers hold live_mutex for as long as they use the returned set.
std::set<pid_t>& live_children() {
  static std::set<pid_t> children;
  return children;
}

// Bytes taken from a pipe per read.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

// Both ends of a pipe, closed unless released.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw OtherFailure("cannot make a pipe: " + os_description(errno));
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int release_read() {
    int fd = read;
    read = -1;
    return fd;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Reads once from `fd` into `buffer` and hands the bytes to `sink`; closes
// `fd` and sets it to -1 at its end.
void read_once(int& fd, std::vector<char>& buffer, const Subprocess::Sink& sink) {
  ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got < 0) {
    // The descriptor stays open, so a later poll tries it again.
    if (errno == EINTR || errno == EAGAIN) return;
    throw OtherFailure("cannot read a child's output: " + os_description(errno));
  }
  if (got == 0) {
    ::close(fd);
    fd = -1;
    return;
  }
  if (sink) sink(buffer.data(), static_cast<std::size_t>(got));
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw OtherFailure("cannot run a program without a name");
  // posix_spawn wants pointers to non-const characters, hence a copy. It must not change once its
  // pointers are taken.
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  Pipe out;
  Pipe err;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the child in the order added: both dup2 steps must come before the closing
  // of higher descriptors, which takes the original pipe ends with it.
  posix_spawn_file_actions_adddup2(&actions.actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, err.write, STDERR_FILENO);
  // Descriptors of the parent (accepted sockets among them) may lack
  // FD_CLOEXEC: the child gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
  SpawnAttributes attributes;
  // A blocked signal mask and ignored signals survive exec, so without these attributes the child
  // would inherit the parent's.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGXFSZ);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns its error number instead of setting errno.
  const int error = ::posix_spawn(&pid_, arguments[0].c_str(), &actions.actions, &attributes.attributes,
                                  pointers.data(), environ);
  if (error != 0) {
    pid_ = -1;
    throw OtherFailure("cannot run " + arguments[0] + ": " + os_description(error));
  }
  {
    std::lock_guard lock(live_mutex);
    live_children().insert(pid_);
  }
  // Only the read ends leave the Pipe objects, whose destructors close the parent's write ends on
  // return. If one stayed open here, reading would never reach the end of the output.
  out_ = out.release_read();
  err_ = err.release_read();
  buffer_.resize(kReadBytes);
}

Subprocess::~Subprocess() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  // After reaping, the pid may belong to another process, so the kill is only for a child not yet
  // reaped.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    // The child is dropped with its ending, so there is no one to tell that
    // the ending could not be learned.
    reap();
  }
}

bool Subprocess::read_output(std::chrono::milliseconds timeout, const Sink& out, const Sink& err) {
  if (out_ < 0 && err_ < 0) return false;
  // poll skips negative descriptors and leaves their revents at 0, so a pipe that has ended can
  // stay in the array.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return true;
    throw OtherFailure("cannot wait for a child's output: " + os_description(errno));
  }
  // Any event counts, not just POLLIN: a hangup may come alone, and only a read that returns 0
  // closes the pipe.
  if (out_ >= 0 && fds[0].revents != 0) read_once(out_, buffer_, out);
  if (err_ >= 0 && fds[1].revents != 0) read_once(err_, buffer_, err);
  return out_ >= 0 || err_ >= 0;
}

// Read the output to its end first: a child blocked on a full pipe does not exit, and this call
// has no time limit.
Subprocess::Ending Subprocess::wait() {
  if (!reaped_) reap();
  if (wait_error_ != 0) throw OtherFailure("cannot learn how a child ended: " + os_description(wait_error_));
  return ending_;
}

void Subprocess::reap() noexcept {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) {
    wait_error_ = errno;
  } else {
    // A child that calls exit(3) gives {true, 3}; one killed by SIGKILL gives {false, 9}.
    ending_ = WIFSIGNALED(status) ? Ending{false, WTERMSIG(status)} : Ending{true, WEXITSTATUS(status)};
  }
  // Set after a failure too, so that neither wait nor the destructor uses the pid again.
  reaped_ = true;
  std::lock_guard lock(live_mutex);
  live_children().erase(pid_);
}

void kill_live_subprocesses() noexcept {
  std::lock_guard lock(live_mutex);
  for (pid_t child : live_children()) ::kill(child, SIGKILL);
}

}  // namespace tavrel
