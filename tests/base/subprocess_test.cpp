// Child processes: how they end, what the owner reads of them, and that an
// owner touches no child but its own. How a child starts (its stdin, the
// descriptors it inherits, one argument per element) and that a dropped
// child is killed and reaped are held by the FFmpeg front end's tests.
#include "base/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/failure.hpp"

namespace tavrel {
namespace {

// Runs `script` with /bin/sh.
Subprocess shell(const std::string& script) { return Subprocess({"/bin/sh", "-c", script}); }

// Reads the child's output until both pipes end.
void drain(Subprocess& child, std::string* out = nullptr, std::string* err = nullptr) {
  const auto into = [](std::string* text) {
    return [text](const char* data, std::size_t size) {
      if (text != nullptr) text->append(data, size);
    };
  };
  while (child.read_output(std::chrono::milliseconds(1000), into(out), into(err))) {
  }
}

// Waits, without reaping it, until the process `pid` has ended.
void await_end_unreaped(pid_t pid) {
  siginfo_t info{};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(result, 0) << os_description(errno);
}

TEST(Subprocess, EndsByExitOrBySignalAsTheChildDid) {
  struct Case {
    std::string script;
    bool exited;
    int code;
  } cases[] = {
      {"exit 0", true, 0},
      {"exit 3", true, 3},
      {"exit 255", true, 255},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
      {"kill -SEGV $$", false, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Subprocess child = shell(c.script);
    drain(child);
    const Subprocess::Ending ending = child.wait();
    EXPECT_EQ(ending.exited, c.exited);
    EXPECT_EQ(ending.code, c.code);
  }
}

TEST(Subprocess, AnotherWaitGivesTheSameEndingAndReapsNoOtherChild) {
  Subprocess other = shell("exit 5");
  const pid_t other_pid = other.pid();
  {
    Subprocess child = shell("exit 3");
    const pid_t pid = child.pid();
    drain(child);
    // The other child has ended but is not reaped: a wait for any child
    // would take it.
    await_end_unreaped(other_pid);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const Subprocess::Ending ending = child.wait();
      EXPECT_TRUE(ending.exited);
      EXPECT_EQ(ending.code, 3);
      EXPECT_EQ(child.pid(), pid);
    }
    // Dropping the waited child leaves the other alone too.
  }
  const Subprocess::Ending ending = other.wait();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.code, 5);
}

TEST(Subprocess, HandsStdoutAndStderrToTheirOwnSinksWhole) {
  // More than a pipe holds on each stream, so the child stalls unless both
  // are read as they fill.
  Subprocess child = shell("/usr/bin/seq 1 40000; /usr/bin/seq 40001 80000 >&2; /usr/bin/seq 80001 90000");
  std::string out, err;
  drain(child, &out, &err);
  EXPECT_FALSE(child.stdout_open());
  std::string expected_out, expected_err;
  for (int i = 1; i <= 90000; ++i) {
    (i > 40000 && i <= 80000 ? expected_err : expected_out) += std::to_string(i) + "\n";
  }
  EXPECT_EQ(out, expected_out);
  EXPECT_EQ(err, expected_err);
  EXPECT_TRUE(child.wait().exited);
}

TEST(Subprocess, AnEndingTheSystemDiscardedIsAFailureAtEveryWait) {
  // While SIGCHLD is ignored, the system reaps children itself and keeps no
  // ending to hand over.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  {
    Subprocess child = shell("exit 3");
    drain(child);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      try {
        child.wait();
        ADD_FAILURE() << "an ending was made up";
      } catch (const OtherFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), "cannot learn how a child ended: No child processes");
      }
    }
  }
  ::sigaction(SIGCHLD, &old, nullptr);
}

// For its life, this process ignores SIGPIPE and SIGXFSZ, as servers do,
// and the calling thread blocks SIGTERM and SIGUSR1.
class ParentSignalsChanged {
 public:
  ParentSignalsChanged() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    ::sigaction(SIGXFSZ, &ignore, &old_xfsz_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask_);
  }
  ~ParentSignalsChanged() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::sigaction(SIGXFSZ, &old_xfsz_, nullptr);
  }
  ParentSignalsChanged(const ParentSignalsChanged&) = delete;
  ParentSignalsChanged& operator=(const ParentSignalsChanged&) = delete;

 private:
  struct sigaction old_pipe_{}, old_xfsz_{};
  sigset_t old_mask_{};
};

TEST(Subprocess, ChildGetsDefaultSignalsWhateverTheParentIgnoresOrBlocks) {
  ParentSignalsChanged changed;
  struct Case {
    std::string script;
    int signal;
  } cases[] = {
      {"kill -PIPE $$", SIGPIPE},
      {"kill -XFSZ $$", SIGXFSZ},
      {"kill -TERM $$", SIGTERM},
      {"kill -USR1 $$", SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Subprocess child = shell(c.script);
    drain(child);
    const Subprocess::Ending ending = child.wait();
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.code, c.signal);
  }
}

TEST(Subprocess, ProgramsThatCannotStartAreOtherFailuresNamingThem) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"/nonexistent/program"}, "cannot run /nonexistent/program: No such file or directory"},
      {{"/etc/passwd"}, "cannot run /etc/passwd: Permission denied"},
      {{"sh", "-c", "exit 0"}, "cannot run sh: No such file or directory"},
      {{}, "cannot run a program without a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Subprocess child(c.argv);
      ADD_FAILURE() << "started as " << child.pid();
    } catch (const OtherFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

TEST(Subprocess, KillingTheLiveChildrenEndsRunningAndStoppedOnes) {
  Subprocess running = shell("exec /bin/sleep 600");
  Subprocess stopped = shell("kill -STOP $$; exit 0");
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(stopped.pid()), &info, WSTOPPED | WNOWAIT), 0);
  kill_live_subprocesses();
  for (Subprocess* child : {&running, &stopped}) {
    drain(*child);
    const Subprocess::Ending ending = child->wait();
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.code, SIGKILL);
  }
}

}  // namespace
}  // namespace tavrel
