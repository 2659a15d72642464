// A file replaced whole by a changed copy of itself: the copy is made beside
// it (same folder, so one rename puts it in place), changed through its
// descriptor, and renamed over the original, which never changes in place.
//
// The copy is an unnamed file (O_TMPFILE) where the file system makes one,
// so a process killed while it is written leaves nothing; elsewhere, and for
// the moment between naming it and the rename, it is a hidden file
// ".<name>.tavrel-tag-<16 hex digits>" that remove_stale_copies() removes
// later. A copy not committed is removed when the object goes.
//
// One object belongs to one thread; copies of different files, or of one
// file, may be made on different threads at once (the last rename wins).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::tags {

class TagReplacement {
 public:
  // Copies the regular file at `original` (symbolic links followed: the
  // file they point at is replaced) to a new file in its folder, with its
  // mode and owner. Throws NotFoundFailure when it is not there,
  // PermissionFailure when it or its folder may not be written (a file or
  // folder with no write bit for anyone is refused also to root, as most
  // tools do), ValueFailure when it is not a regular file, OtherFailure when
  // the copy cannot be made (a full disk, ...); nothing is left then.
  explicit TagReplacement(const std::filesystem::path& original);
  ~TagReplacement();
  TagReplacement(const TagReplacement&) = delete;
  TagReplacement& operator=(const TagReplacement&) = delete;

  // The file replaced (symbolic links resolved), and the copy's descriptor,
  // open for reading and writing, to change it through.
  const std::filesystem::path& original() const { return original_; }
  int descriptor() const { return copy_; }

  // Flushes the copy to the disk, puts it in the original's place with one
  // rename and flushes the folder. Throws OtherFailure when any of that
  // fails, or when the original changed since it was copied; before the
  // rename the original is then untouched and the copy removed. Once only.
  void commit();

 private:
  void make_copy();
  void remove_copy() noexcept;

  std::filesystem::path original_;
  std::string name_;      // the original's file name
  int folder_ = -1;       // the folder, open
  int copy_ = -1;         // the copy, open
  std::string hidden_;    // the copy's hidden name in the folder, when it has one
  struct stat copied_ {};  // the original as it was copied
  bool committed_ = false;
};

// True for a name a TagReplacement gives its copies, whatever the file.
bool is_tag_copy_name(std::string_view name);

// Removes from `folder` the hidden copies (is_tag_copy_name) last changed
// more than `age` ago: those of killed processes. Returns how many; never
// throws (what cannot be read or removed is left).
std::size_t remove_stale_copies(const std::filesystem::path& folder, std::chrono::seconds age);

}  // namespace tavrel::tags
