#include "audio/ffmpeg_front_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "audio/wave_stream_reader.hpp"
#include "base/failure.hpp"

extern char** environ;

namespace tavrel::audio {

#ifdef TAVREL_COMPRESSED
bool front_end_built() { return true; }
#else
bool front_end_built() { return false; }
#endif

std::optional<std::string> find_executable(std::string_view name) {
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
    if (length > 0) {
      search.resize(length);
      ::confstr(_CS_PATH, search.data(), length);
      search.resize(length - 1);
    }
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string_view folder = std::string_view(search).substr(start, end == std::string::npos ? end : end - start);
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate += '/';
    candidate += name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

SampleVector scale_pcm_samples(std::span<const std::byte> bytes, int sample_width, bool floating) {
  if ((sample_width != 1 && sample_width != 2 && sample_width != 4) || (floating && sample_width != 4)) {
    throw ValueFailure("Unsupported sample width: " + std::to_string(sample_width) + " bytes");
  }
  const auto width = static_cast<std::size_t>(sample_width);
  if (bytes.size() % width != 0) {
    throw ValueFailure("Decoded audio ends inside a sample: " + std::to_string(bytes.size()) +
                       " bytes at " + std::to_string(sample_width) + " bytes per sample");
  }
  SampleVector values(bytes.size() / width);
  if (floating) {
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  switch (sample_width) {
    case 1:
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(in[i]) / 128.0f - 1.0f;
      }
      break;
    case 2:
      for (std::size_t i = 0; i < values.size(); ++i) {
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i]) |
                                           static_cast<std::uint16_t>(in[2 * i + 1] << 8));
        values[i] = static_cast<float>(v) / 32768.0f;
      }
      break;
    case 4:
      for (std::size_t i = 0; i < values.size(); ++i) {
        const unsigned char* p = in + 4 * i;
        auto v = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
        values[i] = static_cast<float>(v) / 2147483648.0f;
      }
      break;
  }
  return values;
}

#ifndef TAVREL_COMPRESSED

DecodedPcm decode_with_ffmpeg(const std::string&, const std::string&, const DecodeWatch&) {
  throw OtherFailure("this build has no compressed-audio front end");
}

#else

namespace {

// One end of a pipe, closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A started child; killed and reaped on unwinding if not reaped before.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // Waits for the child to end and gives its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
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

std::string system_error_text(const std::string& what, int error) {
  return what + ": " + os_description(error);
}

// The last few lines of FFmpeg's diagnostics, on one line.
std::string diagnostics_tail(const std::string& text) {
  constexpr int kLines = 3;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string tail;
  std::size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!tail.empty()) tail += "; ";
    tail += lines[i];
  }
  return tail;
}

}  // namespace

DecodedPcm decode_with_ffmpeg(const std::string& program, const std::string& path,
                              const DecodeWatch& watch) {
  const std::string input = "file:" + std::filesystem::absolute(path).string();
  std::vector<std::string> arguments = {
      program, "-nostdin", "-hide_banner", "-loglevel", "error",
      "-i", input,
      // Audio only, no metadata chunks, PCM as 32-bit floats (values beyond
      // full scale kept) in WAVE on stdout: the WAVE header carries the rate
      // and channel count.
      "-vn", "-sn", "-dn", "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact",
      "-acodec", "pcm_f32le", "-f", "wav", "pipe:1"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw OtherFailure(system_error_text("pipe", errno));
  Descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw OtherFailure(system_error_text("pipe", errno));
  Descriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, err_write.get(), STDERR_FILENO);
  // Descriptors of the service (accepted sockets among them) may lack
  // FD_CLOEXEC: the child gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
  SpawnAttributes attributes;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGXFSZ);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int spawn_error = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                                  argv.data(), environ);
  if (spawn_error != 0) throw OtherFailure(system_error_text("cannot run " + program, spawn_error));
  Child child(pid);
  out_write.reset();
  err_write.reset();

  DecodedPcm pcm;
  WaveStreamReader reader(pcm);
  std::string diagnostics;
  constexpr std::size_t kDiagnosticsKept = 64 * 1024;
  std::vector<std::byte> buffer(1 << 20);
  bool out_open = true;
  bool err_open = true;
  std::size_t held = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_audio = Clock::now();
  // How often the watch is asked while the child is quiet.
  constexpr int kWatchMilliseconds = 200;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kWatchMilliseconds);
    if (ready < 0 && errno != EINTR) throw OtherFailure(system_error_text("poll", errno));
    watch.stop.check();
    if (ready <= 0) {
      if (out_open && Clock::now() - last_audio > watch.stall_limit) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch.stall_limit).count();
        throw OtherFailure("FFmpeg delivered no audio for " + std::to_string(seconds) +
                           " s and was ended");
      }
      continue;
    }
    if (out_open && fds[0].revents != 0) {
      ssize_t got = ::read(out_read.get(), buffer.data(), buffer.size());
      if (got > 0) {
        last_audio = Clock::now();
        // Room for this piece is asked of the watch before it is taken; while
        // the PCM moves to a larger array, both arrays are held.
        const std::size_t capacity = pcm.bytes.capacity();
        const std::size_t needed = pcm.bytes.size() + static_cast<std::size_t>(got);
        const std::size_t peak = needed > capacity ? capacity + std::max(2 * capacity, needed) : capacity;
        if (watch.holding && peak > held) {
          watch.holding(peak);
          held = peak;
        }
        reader.feed(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0) throw OtherFailure(system_error_text("reading FFmpeg's output", errno));
        out_open = false;
      }
    }
    if (err_open && fds[1].revents != 0) {
      char text[4096];
      ssize_t got = ::read(err_read.get(), text, sizeof text);
      if (got > 0) {
        diagnostics.append(text, static_cast<std::size_t>(got));
        if (diagnostics.size() > 2 * kDiagnosticsKept) {
          diagnostics.erase(0, diagnostics.size() - kDiagnosticsKept);
        }
      } else if (got == 0 || errno != EINTR) {
        err_open = false;
      }
    }
  }

  int status = child.wait();
  std::string tail = diagnostics_tail(diagnostics);
  if (WIFSIGNALED(status)) {
    throw OtherFailure(tail.empty() ? "FFmpeg was ended by signal " + std::to_string(WTERMSIG(status))
                                    : tail);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw OtherFailure(tail.empty()
                           ? "FFmpeg exited with status " + std::to_string(WEXITSTATUS(status))
                           : tail);
  }
  if (!reader.saw_data()) {
    throw OtherFailure(tail.empty() ? "FFmpeg delivered no audio" : tail);
  }
  return pcm;
}

#endif

}  // namespace tavrel::audio
