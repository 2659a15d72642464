// A TagLib stream over one open file whose every read and write is checked.
//
// TagLib's own FileStream writes through stdio and drops the results: a full
// disk or an I/O error in the middle of a save goes unnoticed, and the file
// is left damaged while the save reports success. This stream writes with
// pwrite, keeps the first failure (TagLib's stream interface has no way to
// report one), refuses every write after it, and lets the owner ask once the
// save has returned. Its descriptor is close-on-exec, so no child process
// started meanwhile inherits it, and it can be flushed to the disk.
//
// One stream belongs to one thread (TagLib keeps a position in it).
#pragma once

#include <taglib/tiostream.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

namespace tavrel::tags {

namespace detail {
// The parameter types of a TagLib member function: TagLib 1.13 and 2.0 give
// the same stream operations different integer types.
template <typename>
struct Parameters;
template <typename Result, typename Class, typename... Arguments>
struct Parameters<Result (Class::*)(Arguments...)> {
  using type = std::tuple<Arguments...>;
};
template <auto function, std::size_t index>
using Parameter = std::tuple_element_t<index, typename Parameters<decltype(function)>::type>;
}  // namespace detail

// Positions and lengths as this TagLib's stream interface has them: where a
// block starts is unsigned long in 1.13 and off_t in 2.0; the others agree.
using StreamOffset = detail::Parameter<&TagLib::IOStream::seek, 0>;
using BlockStart = detail::Parameter<&TagLib::IOStream::removeBlock, 0>;
using BlockLength = detail::Parameter<&TagLib::IOStream::removeBlock, 1>;
using ReadLength = detail::Parameter<&TagLib::IOStream::readBlock, 0>;

enum class StreamAccess { read, read_write };

// What went wrong first in a stream.
struct StreamFailure {
  int error;            // errno
  std::string message;  // what was being done, and the system's reason
};

class CheckedFileStream : public TagLib::IOStream {
 public:
  // Opens `path`. Throws NotFoundFailure when it does not exist,
  // PermissionFailure when it may not be opened so (read-only for writing
  // included), OtherFailure otherwise, each with the system's reason.
  CheckedFileStream(const std::filesystem::path& path, StreamAccess access);
  // Works on the open file `descriptor` (opened for reading and writing when
  // `access` is read_write), which stays its owner's: the stream keeps a
  // duplicate of it. `name` is what messages call the file. Throws
  // OtherFailure when it cannot be duplicated or is not a regular file.
  CheckedFileStream(int descriptor, const std::filesystem::path& name, StreamAccess access);
  ~CheckedFileStream() override;
  CheckedFileStream(const CheckedFileStream&) = delete;
  CheckedFileStream& operator=(const CheckedFileStream&) = delete;

  // The first failure of a read or write since the stream was opened.
  const std::optional<StreamFailure>& failure() const { return failure_; }

  // Flushes what was written to the disk. Throws OtherFailure when that, or
  // any earlier write, failed (PermissionFailure for a stream opened to read).
  void flush_to_disk();

  TagLib::FileName name() const override;
  TagLib::ByteVector readBlock(ReadLength length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, BlockStart start = 0, BlockLength replace = 0) override;
  void removeBlock(BlockStart start = 0, BlockLength length = 0) override;
  bool readOnly() const override;
  bool isOpen() const override;
  void seek(StreamOffset offset, Position position = Beginning) override;
  void clear() override;
  StreamOffset tell() const override;
  StreamOffset length() override;
  void truncate(StreamOffset length) override;

 private:
  // Keeps the first failure: `what` was being done, with the system's reason.
  void fail(int error, const std::string& what);
  void refuse_write();
  // Closes the descriptor and throws unless it is a regular file.
  void require_regular_file();
  // Reads or writes exactly `size` bytes at `offset`, or fails; a read may
  // come short at the end of the file and returns what it got.
  std::size_t read_at(char* data, std::size_t size, long long offset);
  bool write_at(const char* data, std::size_t size, long long offset);
  // Moves the bytes from `from` to the end of the file by `shift` (either
  // way), so that they then start at from + shift.
  bool move_tail(long long from, long long shift);

  std::filesystem::path path_;
  int descriptor_ = -1;
  StreamAccess access_;
  long long position_ = 0;
  std::optional<StreamFailure> failure_;
};

}  // namespace tavrel::tags
