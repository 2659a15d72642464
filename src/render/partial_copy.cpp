/*
 * Writes a copy under a temporary name and then either gives it a lasting name or deletes it. The
 * constructor opens the file, callers write through its descriptor and may rewind it, finish()
 * flushes and closes it, and place() or keep() renames it. Two members carry the state:
 * descriptor_ is -1 once closed, and owned_ tells the destructor whether to delete path_. A
 * separate sweep deletes old temporary files by name, type, owner and age.
 */
#include "render/partial_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/failure.hpp"
#include "render/copy_names.hpp"

namespace tavrel::render {
namespace {

// Takes the error as an argument, so a caller can save errno before cleanup calls overwrite it.
[[noreturn]] void throw_system_failure(int error, const std::string& what) {
  const std::string message = what + ": " + os_description(error);
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      throw PermissionFailure(message);
    case ENOENT:
    case ENOTDIR:
      throw NotFoundFailure(message);
    default:
      throw OtherFailure(message);
  }
}

unsigned long long random_bits() {
  unsigned long long value = 0;
  // A short read counts as failure too, so a partly filled value never reaches a name.
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    throw OtherFailure("no random bytes for a temporary name: " + os_description(errno));
  }
  return value;
}

// Flushes the folder's entries, so that a rename survives a crash.
void sync_folder(const std::filesystem::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) throw_system_failure(errno, "cannot open " + folder.string());
  const int synced = ::fsync(descriptor);
  // Saved before close(), which may set errno itself and hide why the flush failed.
  const int error = errno;
  ::close(descriptor);
  if (synced != 0) throw_system_failure(error, "cannot flush " + folder.string());
}

// Renames without replacing; false when `to` exists. File systems without
// renameat2's flag get a hard link and an unlink, which refuse to replace too.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Only these two errors, an unsupported flag or system call, lead to the hard link; others are
  // final.
  if (errno != EINVAL && errno != ENOSYS) throw_system_failure(errno, "cannot name the copy " + to.string());
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_system_failure(errno, "cannot name the copy " + to.string());
  }
  if (::unlink(from.c_str()) != 0) throw_system_failure(errno, "cannot remove " + from.string());
  return true;
}

}  // namespace

PartialCopy::PartialCopy(const std::filesystem::path& folder, const std::string& final_name,
                         const std::string& extension)
    : folder_(folder) {
  for (int attempt = 0; descriptor_ < 0; ++attempt) {
    path_ = folder / partial_copy_name(final_name, extension, random_bits());
    descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name collision is retried, each time with fresh random bits; the ninth collision in a
    // row (attempt 8) throws.
    if (descriptor_ < 0 && (errno != EEXIST || attempt >= 8)) {
      throw_system_failure(errno, "cannot create a copy in " + folder.string());
    }
  }
}

PartialCopy::~PartialCopy() {
  if (descriptor_ >= 0) ::close(descriptor_);
  // After place() or keep() path_ is the lasting file, and owned_ being false is what spares it
  // here.
  if (owned_) ::unlink(path_.c_str());
}

void PartialCopy::restart() {
  // Truncating does not move the file offset: without the seek, the next write would start at the
  // old position and leave a gap of zeros before it.
  if (::ftruncate(descriptor_, 0) != 0 || ::lseek(descriptor_, 0, SEEK_SET) != 0) {
    throw OtherFailure("cannot write " + path_.string() + " again: " + os_description(errno));
  }
}

void PartialCopy::finish() {
  if (::fsync(descriptor_) != 0) throw_system_failure(errno, "cannot write " + path_.string());
  const int closed = ::close(descriptor_);
  // Cleared before the result is checked, so that the destructor does not close the number again
  // when this throws; another thread may have reused it by then.
  descriptor_ = -1;
  if (closed != 0) throw_system_failure(errno, "cannot write " + path_.string());
}

bool PartialCopy::place(const std::filesystem::path& final_path, bool replace) {
  if (replace) {
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
      throw_system_failure(errno, "cannot name the copy " + final_path.string());
    }
  } else if (!rename_no_replace(path_, final_path)) {
    // path_ and owned_ are unchanged here, so the caller can still keep() the copy.
    return false;
  }
  // Given up before the folder is flushed: if that throws, the destructor leaves the named file
  // alone.
  owned_ = false;
  path_ = final_path;
  sync_folder(folder_);
  return true;
}

std::filesystem::path PartialCopy::keep(const std::filesystem::path& visible_path) {
  // A taken name is no error: path_ then stays the hidden name, which is returned.
  if (rename_no_replace(path_, visible_path)) path_ = visible_path;
  owned_ = false;
  sync_folder(folder_);
  return path_;
}

std::vector<std::filesystem::path> remove_stale_partial_copies(const std::filesystem::path& folder,
                                                               std::chrono::seconds age,
                                                               std::vector<std::string>& problems) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return removed;  // nothing of ours can be there to remove
  const std::time_t now = std::time(nullptr);
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_partial_copy_name(name)) continue;
    struct stat status {};
    // lstat judges a symbolic link itself, not its target, so links are skipped.
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // With an age of 3600, a file changed 3599 seconds ago stays and one changed 3600 seconds ago
    // goes.
    if (status.st_uid != ::geteuid() || now - status.st_mtime < age.count()) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      removed.push_back(entry.path());
    } else {
      problems.push_back("cannot remove the unfinished copy " + entry.path().string() + ": " +
                         os_description(errno));
    }
  }
  return removed;
}

}  // namespace tavrel::render
