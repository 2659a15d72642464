/*
 * Keeps a set of resolved paths, so that different spellings of one file compare equal. Both add
 * and contains resolve their argument against the file system as it is at that moment, and lock
 * the mutex only for the set, so a slow lookup holds up no other thread.
 */
#include "server/known_files.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace tavrel::server {
namespace {

// The path `path` resolves to, links and dots followed; none when it names
// nothing that exists.
std::optional<std::string> resolved(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return real.string();
}

}  // namespace

KnownFiles::KnownFiles(const std::vector<std::string>& opened_files) {
  for (const std::string& file : opened_files) add(file);
}

void KnownFiles::add(const std::string& path) {
  const std::optional<std::string> real = resolved(path);
  // A path that does not resolve is dropped silently, also when the constructor passes it.
  if (!real) return;
  std::lock_guard lock(mutex_);
  files_.insert(*real);
}

bool KnownFiles::contains(const std::string& path) const {
  const std::optional<std::string> real = resolved(path);
  if (!real) return false;
  std::lock_guard lock(mutex_);
  return files_.count(*real) > 0;
}

}  // namespace tavrel::server
