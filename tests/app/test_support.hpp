// Helpers shared by the application-shell tests: a private temporary folder,
// child programs with their output captured, and loopback listeners.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

extern char** environ;

namespace tavrel::test {

namespace fs = std::filesystem;

// The folder that holds the built programs (tavrel, tavrel-serve, ...).
inline fs::path program_folder() { return fs::path(TAVREL_PROGRAM_DIR); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh folder under the temporary directory, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-app-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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

// A TCP socket bound to 127.0.0.1:port, listening or not. A bound socket that
// does not listen refuses connections and keeps others from binding the port.
class BoundPort {
 public:
  static std::optional<BoundPort> bind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return BoundPort(fd, port);
  }
  BoundPort(BoundPort&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  BoundPort& operator=(BoundPort&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
  }
  ~BoundPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  void listen() {
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  }
  int port() const { return port_; }

 private:
  BoundPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// `count` consecutive ports on 127.0.0.1, all bound by this process (none
// listening yet), below the ephemeral range so that no outgoing connection
// can be given one of them as its own port.
inline std::vector<BoundPort> bind_consecutive_ports(int count) {
  for (int base = 20000 + (::getpid() % 50) * 100; base < 32000; base += 137) {
    std::vector<BoundPort> ports;
    for (int port = base; port < base + count; ++port) {
      std::optional<BoundPort> bound = BoundPort::bind(port);
      if (!bound) break;
      ports.push_back(std::move(*bound));
    }
    if (static_cast<int>(ports.size()) == count) return ports;
  }
  throw std::runtime_error("no block of free ports");
}

}  // namespace tavrel::test
