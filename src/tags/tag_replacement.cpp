/*
 * Replaces a file by a changed copy made in the same folder. The constructor checks that file and
 * folder may be written, copies the bytes and gives the copy its owner and mode; the copy can then
 * be changed until commit() renames it over the original, and the destructor discards it if that
 * did not happen. hidden_ holds the copy's name while there is one to remove, and folder_ stays
 * open because naming, renaming and removing go through it. remove_stale_copies() finds leftovers
 * by the shape of their names.
 */
#include "tags/tag_replacement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/failure.hpp"

namespace tavrel::tags {
namespace {

namespace fs = std::filesystem;

// hidden_name() writes this mark and is_tag_copy_name() looks for it, so they must change
// together. The longest hidden name is 1 + 160 + 12 + 16 = 189 bytes.
constexpr std::string_view kCopyMark = ".tavrel-tag-";
constexpr std::size_t kRandomDigits = 16;
// The original's name is cut to this many bytes in a hidden name, which so
// stays within the 255 bytes of a Linux file name.
constexpr std::size_t kMaxNameInCopy = 160;
// Hidden names tried before giving up (each unpredictable: a clash means
// someone guesses them).
constexpr int kNameTries = 8;

// Steps back over continuation bytes so that no character is cut in half: for the bytes 61 C3 A9
// and a limit of 2, A9 is a continuation byte, so the cut moves to 1 and leaves 61.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// For song.flac and a random value of 255 this gives .song.flac.tavrel-tag-00000000000000ff. The
// zero padding matters, as is_tag_copy_name() accepts exactly 16 lower-case digits.
std::string hidden_name(const std::string& name) {
  unsigned long long random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw OtherFailure("cannot draw a random name: " + os_description(errno));
  }
  char digits[kRandomDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", random);
  std::string hidden(1, '.');
  hidden.append(utf8_prefix(name, kMaxNameInCopy));
  hidden.append(kCopyMark);
  hidden.append(digits);
  return hidden;
}

[[noreturn]] void throw_access(int error, const std::string& message) {
  if (error == ENOENT || error == ENOTDIR) throw NotFoundFailure(message);
  if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY) throw PermissionFailure(message);
  throw OtherFailure(message);
}

// Setting -1 makes a second call harmless; without it the same number could be closed again after
// the system gave it to another file.
void close_descriptor(int& descriptor) noexcept {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

// Copies `size` bytes from `from` to `to`, both at their start: in the
// kernel (a clone where the file system shares blocks), else by sendfile.
// False with errno set when that fails.
bool copy_bytes(int from, int to, off_t size) {
  off_t in = 0, out = 0;
  bool in_kernel = true;
  while (in < size) {
    const auto piece = static_cast<std::size_t>(size - in);
    ssize_t done = -1;
    if (in_kernel) {
      done = ::copy_file_range(from, &in, to, &out, piece, 0);
      // The switch to sendfile is allowed only before the first byte is copied. copy_file_range
      // moves `out` but not the file position of `to`, and sendfile writes at that position, so
      // switching halfway would write later bytes over the start.
      if (done < 0 && in == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      done = ::sendfile(to, from, &in, piece);
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero means the source ended early, and going on would loop forever. The call sets no errno
    // in this case, but the caller reads it.
    if (done == 0) {
      errno = EIO;  // the file became shorter meanwhile
      return false;
    }
  }
  return true;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

TagReplacement::TagReplacement(const fs::path& original) {
  std::error_code error;
  // Symbolic links are resolved first, so commit() replaces the file a link points to and the link
  // itself survives.
  original_ = fs::canonical(original, error);
  if (error) {
    throw_access(error.value(), "cannot open " + original.string() + ": " + os_description(error.value()));
  }
  name_ = original_.filename().string();
  const std::string shown = original_.string();
  int source = -1;
  try {
    do {
      source = ::open(original_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (source < 0 && errno == EINTR);
    if (source < 0) throw_access(errno, "cannot open " + shown + ": " + os_description(errno));
    // Taken from the open descriptor before copying starts, so commit() can notice a change made
    // during the copy as well as after it.
    if (::fstat(source, &copied_) != 0) throw OtherFailure("cannot read " + shown + ": " + os_description(errno));
    if (!S_ISREG(copied_.st_mode)) throw ValueFailure(shown + " is not a regular file");
    // Root may write anything: a file that no one may write is taken as
    // meant to stay as it is, whoever asks.
    if ((copied_.st_mode & 0222) == 0) throw PermissionFailure(shown + " is read-only");
    if (::faccessat(AT_FDCWD, original_.c_str(), W_OK, AT_EACCESS) != 0) {
      throw_access(errno, shown + " may not be written: " + os_description(errno));
    }

    const fs::path folder = original_.parent_path();
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) throw_access(errno, "cannot open the folder of " + shown + ": " + os_description(errno));
    struct stat folder_status {};
    if (::fstat(folder_, &folder_status) != 0) {
      throw OtherFailure("cannot read the folder of " + shown + ": " + os_description(errno));
    }
    if ((folder_status.st_mode & 0222) == 0) throw PermissionFailure("the folder of " + shown + " is read-only");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      throw_access(errno, "the folder of " + shown + " may not be written: " + os_description(errno));
    }

    make_copy();
    if (!copy_bytes(source, copy_, copied_.st_size)) {
      throw_access(errno, "cannot copy " + shown + ": " + os_description(errno));
    }
    // The owner first: a change of owner clears the set-id bits.
    if ((copied_.st_uid != ::geteuid() || copied_.st_gid != ::getegid()) &&
        ::fchown(copy_, copied_.st_uid, copied_.st_gid) != 0) {
      throw_access(errno, "cannot give the new " + shown + " its owner: " + os_description(errno));
    }
    if (::fchmod(copy_, copied_.st_mode & 07777) != 0) {
      throw_access(errno, "cannot give the new " + shown + " its mode: " + os_description(errno));
    }
    close_descriptor(source);
  } catch (...) {
    // A constructor that throws gets no destructor call, so everything opened so far is released
    // here. folder_ is closed last because remove_copy() unlinks through it.
    close_descriptor(source);
    remove_copy();
    close_descriptor(folder_);
    throw;
  }
}

TagReplacement::~TagReplacement() {
  if (!committed_) remove_copy();
  close_descriptor(copy_);
  close_descriptor(folder_);
}

void TagReplacement::make_copy() {
  const std::string shown = original_.string();
  // An unnamed file vanishes by itself if the process dies. O_EXCL must not be added here: with
  // O_TMPFILE it forbids the linkat() that commit() relies on.
  copy_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (copy_ >= 0) return;
  // File systems without unnamed files (and old kernels) say so in one of
  // these ways; the rest are real refusals.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw_access(errno, "cannot make a file beside " + shown + ": " + os_description(errno));
  }
  for (int attempt = 0; attempt < kNameTries && copy_ < 0; ++attempt) {
    std::string name = hidden_name(name_);
    copy_ = ::openat(folder_, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (copy_ >= 0) {
      // Set only once O_EXCL has proved the file new, so remove_copy() cannot unlink a file that
      // was already there.
      hidden_ = std::move(name);
    } else if (errno != EEXIST) {
      throw_access(errno, "cannot make a file beside " + shown + ": " + os_description(errno));
    }
  }
  if (copy_ < 0) throw OtherFailure("cannot make a file beside " + shown + ": every name tried was taken");
}

void TagReplacement::remove_copy() noexcept {
  if (!hidden_.empty() && folder_ >= 0) ::unlinkat(folder_, hidden_.c_str(), 0);
  hidden_.clear();
  close_descriptor(copy_);
}

void TagReplacement::commit() {
  const std::string shown = original_.string();
  if (committed_ || copy_ < 0) throw OtherFailure("the new " + shown + " was already put in place");
  // The data must reach the disk before the rename, or a power loss could leave the original's
  // name on an incomplete file.
  if (::fsync(copy_) != 0) throw OtherFailure("cannot flush the new " + shown + ": " + os_description(errno));
  struct stat now {};
  if (::stat(original_.c_str(), &now) != 0 || !same_file_state(now, copied_)) {
    throw OtherFailure(shown + " changed while its tags were written; it is left as it is");
  }
  if (hidden_.empty()) {
    // An unnamed file gets a name only now, for the rename.
    const std::string link = "/proc/self/fd/" + std::to_string(copy_);
    for (int attempt = 0; attempt < kNameTries && hidden_.empty(); ++attempt) {
      std::string name = hidden_name(name_);
      // linkat() refuses a name that exists, so it cannot replace the original itself; the copy
      // gets a hidden name here and renameat() does the replacing. AT_SYMLINK_FOLLOW links the
      // open file rather than the /proc entry.
      int linked = ::linkat(AT_FDCWD, link.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc, a privileged process may link the descriptor itself.
      if (linked != 0 && errno == ENOENT) linked = ::linkat(copy_, "", folder_, name.c_str(), AT_EMPTY_PATH);
      if (linked == 0) {
        hidden_ = std::move(name);
      } else if (errno != EEXIST) {
        throw OtherFailure("cannot name the new " + shown + ": " + os_description(errno));
      }
    }
    if (hidden_.empty()) throw OtherFailure("cannot name the new " + shown + ": every name tried was taken");
  }
  if (::renameat(folder_, hidden_.c_str(), folder_, name_.c_str()) != 0) {
    throw OtherFailure("cannot put the new " + shown + " in place: " + os_description(errno));
  }
  // The hidden name is gone once the rename succeeds, so the state is updated before the folder is
  // flushed. If that flush fails, the exception leaves the new file in place and the destructor
  // has nothing to unlink.
  committed_ = true;
  hidden_.clear();
  close_descriptor(copy_);
  if (::fsync(folder_) != 0) {
    throw OtherFailure("the new " + shown + " is in place, but its folder could not be flushed: " +
                       os_description(errno));
  }
}

bool is_tag_copy_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const std::size_t mark = name.rfind(kCopyMark);
  // At least one character of the original's name must stand between the dot and the mark, so the
  // mark is at 2 or later. rfind() skips a mark that belongs to the original's own name.
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view digits = name.substr(mark + kCopyMark.size());
  if (digits.size() != kRandomDigits) return false;
  for (char c : digits) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::size_t remove_stale_copies(const fs::path& folder, std::chrono::seconds age) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  const int descriptor = ::dirfd(listing);
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_tag_copy_name(entry->d_name)) continue;
    struct stat status {};
    if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    // With an age of 60, a copy last written 59 seconds ago stays and one of 60 seconds goes. A
    // time in the future gives a negative difference, so with an age of zero or more that copy
    // stays too.
    if (now - status.st_mtime < age.count()) continue;
    if (::unlinkat(descriptor, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace tavrel::tags
