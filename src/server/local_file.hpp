// Reading local files for the routes, with failures that name the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>

#include "server/http_message.hpp"

namespace tavrel::server {

// True when `path` names an existing regular file, symbolic links followed. A
// directory, a missing path, a dangling link, a path whose status cannot be
// read and a path holding a NUL byte all give false. Thread-safe.
bool is_regular_file(const std::string& path);

// The local file a route is asked for: the request's "path" parameter when
// it names a regular file (is_regular_file); otherwise none, and `res` holds
// the route's 404 {"error": "File not found"}.
std::optional<std::string> requested_regular_file(const Request& req, Answer& res);

// A local file open for reading bytes; closed when dropped. Failures are
// raised as NotFoundFailure, PermissionFailure or OtherFailure with messages
// of the form "cannot open '<path>': <OS description>". One per request; not
// shared between threads.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size the file system reports now (0 for files that do not know it,
  // such as those in /proc): a hint for buffers, never a limit.
  std::uint64_t size_hint() const;

  // Reads until `size` bytes are in `buffer` or the file ends; returns how
  // many were read (fewer than `size` only at the end of the file).
  std::size_t read_full(char* buffer, std::size_t size);

  // The same from byte `offset` on, leaving the file's position alone.
  std::size_t read_full_at(std::uint64_t offset, char* buffer, std::size_t size);

  // Whether the open file is a regular file (not a folder, a device or a
  // pipe), asked of the file itself, so a path changed since is no matter.
  bool is_regular() const;

  // Closes the file, raising a failure when the close reports an error.
  void close();

 private:
  // Calls read_some(at, count, done) until `size` bytes are in `buffer` or it
  // gives 0 (the end of the file); raises its errors but EINTR.
  std::size_t fill(char* buffer, std::size_t size,
                   const std::function<ssize_t(char*, std::size_t, std::size_t)>& read_some);

  int fd_;
  std::string path_;
};

// The whole contents of the file at `path`, as bytes.
std::string read_whole_file(const std::string& path);

// The file's size in bytes as the file system reports it, links followed.
std::uint64_t file_size(const std::string& path);

}  // namespace tavrel::server
