// The local files the service knows by their path: the files the application
// was opened with, and every file the page had measured where it lies (files
// dropped on the window among them). Routes that write beside a file, such
// as "/export", take only these, so a request can never point the service's
// writing at a file the user did not hand over. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavrel::server {

class KnownFiles {
 public:
  explicit KnownFiles(const std::vector<std::string>& opened_files);

  // Remembers the file at `path` (a regular file that was just measured).
  void add(const std::string& path);

  // Whether `path` names a file remembered here, compared by the file it
  // resolves to, so "a/../b.wav" and a link to b.wav count as b.wav.
  bool contains(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> files_;  // resolved paths
};

}  // namespace tavrel::server
