/*
 * Answers TagLib's seek, read, write, insert and remove calls with positioned reads and writes on
 * one descriptor, while the current position is a plain member. The block operations rest on
 * read_at, write_at and move_tail, and the first error they meet stays in failure_: from then on
 * reads return nothing and writes change nothing. The owner learns of it from failure(), or from
 * flush_to_disk, which must come after the save and turns the kept error into an exception.
 */
#include "tags/checked_file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/failure.hpp"

namespace tavrel::tags {
namespace {

// Bytes moved at a time when a block is inserted or removed.
constexpr long long kMovePiece = 1 << 20;

}  // namespace

CheckedFileStream::CheckedFileStream(const std::filesystem::path& path, StreamAccess access)
    : path_(path), access_(access) {
  const int flags = (access == StreamAccess::read ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  do {
    descriptor_ = ::open(path.c_str(), flags);
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) {
    // Saved at once, because building the message may itself change errno.
    const int error = errno;
    const std::string message = "cannot open " + path.string() + ": " + os_description(error);
    if (error == ENOENT || error == ENOTDIR) throw NotFoundFailure(message);
    if (error == EACCES || error == EPERM || error == EROFS) throw PermissionFailure(message);
    throw OtherFailure(message);
  }
  require_regular_file();
}

CheckedFileStream::CheckedFileStream(int descriptor, const std::filesystem::path& name, StreamAccess access)
    : path_(name), access_(access) {
  // The duplicate shares its file offset with the owner's descriptor, but pread and pwrite never
  // move that offset, so the owner's own reads and writes are not disturbed.
  descriptor_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (descriptor_ < 0) throw OtherFailure("cannot open " + name.string() + ": " + os_description(errno));
  require_regular_file();
}

void CheckedFileStream::require_regular_file() {
  struct stat status {};
  // Both constructors end here. A constructor that throws never gets its destructor run, so the
  // descriptor has to be closed before the throw or it would leak.
  if (::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor_);
    descriptor_ = -1;
    throw OtherFailure("cannot open " + path_.string() + ": not a regular file");
  }
}

CheckedFileStream::~CheckedFileStream() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void CheckedFileStream::fail(int error, const std::string& what) {
  if (!failure_) failure_ = StreamFailure{error, what + " " + path_.string() + ": " + os_description(error)};
}

void CheckedFileStream::refuse_write() {
  // EBADF is also what pwrite gives on a read-only descriptor, and flush_to_disk turns it into a
  // PermissionFailure.
  if (!failure_) failure_ = StreamFailure{EBADF, path_.string() + " was opened for reading only"};
}

void CheckedFileStream::flush_to_disk() {
  // A failed fsync goes through fail() too, so it gets the same sorting by errno below as an
  // earlier write error.
  if (!failure_ && ::fsync(descriptor_) != 0) fail(errno, "cannot flush");
  if (!failure_) return;
  if (failure_->error == EBADF || failure_->error == EACCES || failure_->error == EROFS) {
    throw PermissionFailure(failure_->message);
  }
  throw OtherFailure(failure_->message);
}

std::size_t CheckedFileStream::read_at(char* data, std::size_t size, long long offset) {
  std::size_t done = 0;
  while (done < size && !failure_) {
    // pread may return less than was asked, so the loop goes on until the size is reached or the
    // file ends. With 6 bytes left and 10 asked for, it gets 6, then 0, and returns 6.
    const ssize_t got = ::pread(descriptor_, data + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read");
    } else if (got == 0) {
      break;
    } else {
      done += static_cast<std::size_t>(got);
    }
  }
  // Bytes that came before an error are not reported, so a caller never takes half a block for the
  // end of the file.
  return failure_ ? 0 : done;
}

bool CheckedFileStream::write_at(const char* data, std::size_t size, long long offset) {
  if (failure_) return false;
  if (access_ == StreamAccess::read) {
    refuse_write();
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    // A disk that fills up may take part of the data without an error; the next round then gets
    // the reason from errno.
    const ssize_t put = ::pwrite(descriptor_, data + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write");
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Growing needs no ftruncate, since writing past the end extends the file. With end 100 and from
// 40, a shift of 10 puts bytes 40 to 99 at 50 to 109; a shift of -10 puts them at 30 to 89 and the
// file is cut to 90.
bool CheckedFileStream::move_tail(long long from, long long shift) {
  const long long end = length();
  if (failure_) return false;
  if (shift == 0) return true;
  if (from >= end) {
    // Nothing to move: a block removed at the end only shortens the file.
    if (shift < 0 && from + shift < end && ::ftruncate(descriptor_, static_cast<off_t>(from + shift)) != 0) {
      fail(errno, "cannot shorten");
      return false;
    }
    return true;
  }
  std::vector<char> piece(static_cast<std::size_t>(std::min(kMovePiece, end - from)));
  if (shift > 0) {
    // Back to front, so that nothing is overwritten before it is moved.
    for (long long stop = end; stop > from;) {
      const long long start = std::max(from, stop - kMovePiece);
      const auto size = static_cast<std::size_t>(stop - start);
      if (read_at(piece.data(), size, start) != size) {
        // A short read without an error means the file shrank meanwhile. There is no errno for
        // that, so EIO stands in.
        if (!failure_) fail(EIO, "cannot move the end of");
        return false;
      }
      if (!write_at(piece.data(), size, start + shift)) return false;
      stop = start;
    }
  } else {
    // Front to back here: each piece lands below where it was read, so it only covers bytes that
    // have already been moved.
    for (long long start = from; start < end;) {
      const auto size = static_cast<std::size_t>(std::min(kMovePiece, end - start));
      if (read_at(piece.data(), size, start) != size) {
        if (!failure_) fail(EIO, "cannot move the end of");
        return false;
      }
      if (!write_at(piece.data(), size, start + shift)) return false;
      start += static_cast<long long>(size);
    }
    // Last, because cutting the file earlier would lose bytes not yet moved.
    if (::ftruncate(descriptor_, static_cast<off_t>(end + shift)) != 0) {
      fail(errno, "cannot shorten");
      return false;
    }
  }
  return true;
}

TagLib::FileName CheckedFileStream::name() const { return path_.c_str(); }

TagLib::ByteVector CheckedFileStream::readBlock(ReadLength length) {
  // A damaged header may ask for more than the file holds: read what is there.
  const long long available = std::max(0LL, static_cast<long long>(this->length()) - position_);
  const auto size = static_cast<std::size_t>(std::min<unsigned long long>(length, available));
  if (size == 0 || failure_) return {};
  TagLib::ByteVector data(static_cast<unsigned int>(size), '\0');
  const std::size_t got = read_at(data.data(), size, position_);
  data.resize(static_cast<unsigned int>(got));
  // Advances by what was really read, so after a short or failed read tell() still matches the
  // data handed out.
  position_ += static_cast<long long>(got);
  return data;
}

void CheckedFileStream::writeBlock(const TagLib::ByteVector& data) {
  if (write_at(data.data(), data.size(), position_)) position_ += data.size();
}

void CheckedFileStream::insert(const TagLib::ByteVector& data, BlockStart start, BlockLength replace) {
  const auto at = static_cast<long long>(start);
  // The tail moves by the difference in size: 100 new bytes in place of 30 push it up by 70, 30 in
  // place of 100 pull it down by 70. It must move before the write, or longer data would overwrite
  // its start.
  const long long shift = static_cast<long long>(data.size()) - static_cast<long long>(replace);
  if (!move_tail(at + static_cast<long long>(replace), shift)) return;
  if (write_at(data.data(), data.size(), at)) position_ = at + data.size();
}

void CheckedFileStream::removeBlock(BlockStart start, BlockLength length) {
  const auto at = static_cast<long long>(start);
  if (move_tail(at + static_cast<long long>(length), -static_cast<long long>(length))) position_ = at;
}

bool CheckedFileStream::readOnly() const { return access_ == StreamAccess::read; }

bool CheckedFileStream::isOpen() const { return descriptor_ >= 0; }

void CheckedFileStream::seek(StreamOffset offset, Position position) {
  long long base = 0;
  if (position == Current) base = position_;
  if (position == End) base = length();
  // A target before the start becomes 0. One past the end is kept: readBlock returns nothing
  // there.
  position_ = std::max(0LL, base + static_cast<long long>(offset));
}

// Deliberately leaves failure_ alone, so a caller inside TagLib cannot wipe out an error before
// the owner has asked for it.
void CheckedFileStream::clear() {}

StreamOffset CheckedFileStream::tell() const { return static_cast<StreamOffset>(position_); }

StreamOffset CheckedFileStream::length() {
  // Asked of the system each time, as inserts and truncations change the size. The 0 returned on
  // an error looks like an empty file, so move_tail checks failure_ right after calling this.
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    fail(errno, "cannot read the size of");
    return 0;
  }
  return static_cast<StreamOffset>(status.st_size);
}

void CheckedFileStream::truncate(StreamOffset length) {
  if (failure_) return;
  if (access_ == StreamAccess::read) {
    refuse_write();
    return;
  }
  if (::ftruncate(descriptor_, static_cast<off_t>(length)) != 0) fail(errno, "cannot shorten");
}

}  // namespace tavrel::tags
