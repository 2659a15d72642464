/*
 * Checks, opens and reads local files through POSIX calls, turning their errors into typed
 * failures that name the path. Both ways of reading an InputFile run through fill, which repeats
 * short reads until the buffer is full or the file ends. Callers can therefore take a count below
 * what they asked for as the end of the file, and read_whole_file ends its loop on that.
 */
#include "server/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "server/answers.hpp"

namespace tavrel::server {
namespace {

// The error is passed in as a value, because the calls that build the message could change errno.
[[noreturn]] void raise_os_failure(int error, const char* action, const std::string& path) {
  std::string message = std::string("cannot ") + action + " '" + path + "': " + os_description(error);
  if (error == ENOENT || error == ENOTDIR) throw NotFoundFailure(message);
  if (error == EACCES || error == EPERM) throw PermissionFailure(message);
  throw OtherFailure(message);
}

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat status;
  // The NUL check comes first: c_str() would give stat a name that ends at the NUL, and so the
  // status of another path.
  return !holds_nul(path) && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> requested_regular_file(const Request& req, Answer& res) {
  std::string path = req.param("path");
  if (path.empty() || !is_regular_file(path)) {
    send_answer(res, 404, error_json("File not found"), JSON_TYPE);
    return std::nullopt;
  }
  return path;
}

InputFile::InputFile(const std::string& path) : fd_(-1), path_(path) {
  if (holds_nul(path)) raise_os_failure(EINVAL, "open", path);
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) raise_os_failure(errno, "open", path);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputFile::size_hint() const {
  struct stat status;
  if (::fstat(fd_, &status) != 0 || status.st_size < 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t InputFile::read_full(char* buffer, std::size_t size) {
  return fill(buffer, size, [&](char* at, std::size_t count, std::size_t) { return ::read(fd_, at, count); });
}

std::size_t InputFile::read_full_at(std::uint64_t offset, char* buffer, std::size_t size) {
  return fill(buffer, size, [&](char* at, std::size_t count, std::size_t done) {
    // done moves the offset along with the buffer: from offset 100, after a first read of 40
    // bytes, the next pread starts at 140.
    return ::pread(fd_, at, count, static_cast<off_t>(offset + done));
  });
}

std::size_t InputFile::fill(char* buffer, std::size_t size,
                            const std::function<ssize_t(char*, std::size_t, std::size_t)>& read_some) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read_some(buffer + done, size - done, done);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      raise_os_failure(errno, "read", path_);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool InputFile::is_regular() const {
  struct stat status;
  return ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
}

void InputFile::close() {
  int fd = fd_;
  // Cleared before the close, so that the destructor does not close the number again when this
  // raises. Call it once: a second call would close -1 and raise.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) raise_os_failure(errno, "close", path_);
}

std::string read_whole_file(const std::string& path) {
  InputFile file(path);
  std::string bytes;
  // One more than the reported size, so that the read that meets the end of
  // the file needs no second buffer growth.
  std::size_t step = static_cast<std::size_t>(file.size_hint()) + 1;
  for (;;) {
    std::size_t start = bytes.size();
    bytes.resize(start + step);
    std::size_t n = file.read_full(bytes.data() + start, step);
    bytes.resize(start + n);
    // A reported size of 10 gives a step of 11, and the 10 bytes read end the loop at once. A file
    // that reports 0 starts with a step of 1 and goes on in steps of 64 KiB.
    if (n < step) break;
    step = std::max<std::size_t>(step, 64 * 1024);
  }
  // Closed here and not left to the destructor, which would ignore an error.
  file.close();
  return bytes;
}

std::uint64_t file_size(const std::string& path) {
  struct stat status;
  if (holds_nul(path)) raise_os_failure(EINVAL, "read the size of", path);
  if (::stat(path.c_str(), &status) != 0) raise_os_failure(errno, "read the size of", path);
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace tavrel::server
