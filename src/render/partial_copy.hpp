// A copy while it is written and checked: a file created exclusively, under a
// hidden and unpredictable name (copy_names.hpp), in the folder it will end
// up in, so that giving it its final name is one rename on one file system.
//
// The object owns the file until it is placed or kept: destroying it
// otherwise (a failure, an interruption, a thrown exception) removes the
// file, so no failed or half-written copy outlives its request. A process
// that is killed cannot remove it: remove_stale_partial_copies removes such
// leftovers on a later run. One object belongs to one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::render {

class PartialCopy {
 public:
  // Creates the hidden file for `final_name` in `folder`, mode 0666 less the
  // umask. Throws PermissionFailure when the folder refuses it (read-only,
  // no write permission), NotFoundFailure when the folder does not exist,
  // OtherFailure otherwise, each with the system's reason.
  PartialCopy(const std::filesystem::path& folder, const std::string& final_name,
              const std::string& extension);
  ~PartialCopy();
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;

  // The open file, for writing; owned by this object until finish().
  int descriptor() const { return descriptor_; }
  const std::filesystem::path& path() const { return path_; }

  // Empties the file and moves to its start, so that the copy can be written
  // again (a copy that needs another pass). Before finish() only. Throws
  // OtherFailure with the system's reason.
  void restart();

  // Flushes the file to the disk and closes it. Throws OtherFailure when
  // either fails (a full disk shows here at the latest).
  void finish();

  // Gives the finished file its final name and flushes the folder. Without
  // `replace`, an existing file of that name is left alone and false is
  // returned (the copy stays owned, and is removed with this object); with
  // it, the existing file is replaced. Throws a Failure when the rename fails
  // otherwise.
  bool place(const std::filesystem::path& final_path, bool replace);

  // Keeps the finished file for the user to inspect instead of removing it:
  // under `visible_path` when no file has that name, else under its hidden
  // name. Returns where it is. Throws a Failure when the rename fails
  // otherwise.
  std::filesystem::path keep(const std::filesystem::path& visible_path);

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int descriptor_ = -1;
  bool owned_ = true;
};

// Removes the hidden files of copies that were never finished (their writer
// was killed) from `folder`: names partial_copy_name makes, regular files
// owned by this user, unchanged for at least `age` (a copy being written
// changes with every piece). Returns what it removed; files it cannot
// remove are left and named in `problems`.
std::vector<std::filesystem::path> remove_stale_partial_copies(const std::filesystem::path& folder,
                                                               std::chrono::seconds age,
                                                               std::vector<std::string>& problems);

}  // namespace tavrel::render
