// One upload's stored file, in a folder private to its request.
//
// The folder is made with mkdtemp under the upload folder (mode 0700, a name
// nobody can predict); the file inside it is created exclusively (mode 0600)
// and written through a buffer. The destructor removes file and folder, so
// every way out of a request (an answer, a thrown failure, a dropped
// connection) leaves nothing behind. Not shared between threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::server {

class PrivateUpload {
 public:
  // Creates the folder and the empty file `name` (one safe component) in it.
  // Throws OtherFailure with the system's reason when either cannot be made.
  PrivateUpload(const std::filesystem::path& upload_folder, const std::string& name);
  ~PrivateUpload();

  PrivateUpload(const PrivateUpload&) = delete;
  PrivateUpload& operator=(const PrivateUpload&) = delete;

  // Appends bytes to the file. Throws OtherFailure on a write error.
  void write(const char* data, std::size_t size);

  // Writes out what is buffered and closes the file. Throws on a write error.
  void finish();

  const std::filesystem::path& file_path() const { return file_path_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void flush_buffer();

  std::filesystem::path folder_;
  std::filesystem::path file_path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

// Removes the folders of every upload still in progress, with their files:
// for a process about to end while requests run. Safe from any thread.
void remove_live_uploads() noexcept;

}  // namespace tavrel::server
