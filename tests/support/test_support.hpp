// Helpers shared by every C++ test folder: a private temporary folder, whole
// files read and written, an environment variable swapped for a while, the
// console captured, and a built program run as a child with its output kept.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/console.hpp"

extern char** environ;

namespace tavrel::testing {

namespace fs = std::filesystem;

// The folder that holds the built programs (tavrel, tavrel-serve, ...).
inline fs::path program_folder() { return fs::path(TAVREL_PROGRAM_DIR); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A fresh folder under the temporary directory for one test, removed with
// everything in it (also what a test made unreadable).
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  // The path of `name` inside the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends the console's two streams to files for the life of the object.
class ConsoleCapture {
 public:
  ConsoleCapture() : lines_(std::tmpfile()), traces_(std::tmpfile()) {
    set_console_streams(lines_, traces_);
  }
  ~ConsoleCapture() {
    set_console_streams(stdout, stderr);
    std::fclose(lines_);
    std::fclose(traces_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The diagnostic lines written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(read(lines_));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::string traces() const { return read(traces_); }

 private:
  static std::string read(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
    std::fseek(file, 0, SEEK_END);
    return text;
  }

  std::FILE* lines_;
  std::FILE* traces_;
};

// A child program whose stdout and stderr go to files in a temporary folder.
// Environment changes: a value sets the variable, nullopt removes it.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::optional<std::string>>& environment = {}) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      std::string name = text.substr(0, text.find('='));
      if (environment.count(name) == 0) env_strings.push_back(text);
    }
    for (const auto& [name, value] : environment) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<std::string> arg_strings{program.string()};
    arg_strings.insert(arg_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = stdout_path().string(), err = stderr_path().string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with no signals blocked, whatever this test blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int error = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + program.string());
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  fs::path stdout_path() const { return folder_.path() / "stdout"; }
  fs::path stderr_path() const { return folder_.path() / "stderr"; }
  std::string out() const { return read_file(stdout_path()); }
  std::string err() const { return read_file(stderr_path()); }

  // The raw wait status once the child has ended; nullopt while it runs.
  std::optional<int> poll() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }

  // Waits for the child to end and returns its wait status. A child that has
  // not ended after `guard` is killed (the test then sees SIGKILL): this only
  // keeps a broken build from hanging the suite.
  int wait(std::chrono::seconds guard = std::chrono::seconds(120)) {
    const auto start = std::chrono::steady_clock::now();
    while (!poll()) {
      if (std::chrono::steady_clock::now() - start > guard) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *status_;
  }

  void signal(int number) { ::kill(pid_, number); }

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every 50 ms; false when it still fails after `guard`.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds guard = std::chrono::seconds(90)) {
  const auto start = std::chrono::steady_clock::now();
  while (!condition()) {
    if (std::chrono::steady_clock::now() - start > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tavrel::testing
