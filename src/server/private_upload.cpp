#include "server/private_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "base/failure.hpp"

namespace tavrel::server {
namespace {

constexpr std::size_t buffer_bytes = 1 << 20;

// The folders of the uploads that exist now.
std::mutex live_mutex;
std::set<std::filesystem::path>& live_folders() {
  static std::set<std::filesystem::path> folders;
  return folders;
}

std::string system_reason(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + os_description(errno);
}

}  // namespace

PrivateUpload::PrivateUpload(const std::filesystem::path& upload_folder, const std::string& name) {
  std::string pattern = (upload_folder / "tavrel-upload-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw OtherFailure(system_reason("Cannot create a private folder in", upload_folder));
  }
  folder_ = pattern;  // mkdtemp makes it with mode 0700
  {
    std::lock_guard lock(live_mutex);
    live_folders().insert(folder_);
  }
  file_path_ = folder_ / name;
  fd_ = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    auto reason = system_reason("Cannot create", file_path_);
    std::error_code ignored;
    std::filesystem::remove(folder_, ignored);
    std::lock_guard lock(live_mutex);
    live_folders().erase(folder_);
    throw OtherFailure(reason);
  }
  buffer_.reserve(buffer_bytes);
}

PrivateUpload::~PrivateUpload() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(file_path_, ignored);
  std::filesystem::remove(folder_, ignored);
  std::lock_guard lock(live_mutex);
  live_folders().erase(folder_);
}

void PrivateUpload::write(const char* data, std::size_t size) {
  if (size >= buffer_bytes) {
    flush_buffer();
    buffer_.assign(data, data + size);
    flush_buffer();
    return;
  }
  if (buffer_.size() + size > buffer_bytes) flush_buffer();
  buffer_.insert(buffer_.end(), data, data + size);
}

void PrivateUpload::flush_buffer() {
  const char* data = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw OtherFailure(system_reason("Cannot write", file_path_));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  buffer_.clear();
}

void PrivateUpload::finish() {
  flush_buffer();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw OtherFailure(system_reason("Cannot write", file_path_));
}

void remove_live_uploads() noexcept {
  std::lock_guard lock(live_mutex);
  for (const auto& folder : live_folders()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace tavrel::server
