/*
 * Holds the latest step of each running export in one map behind a mutex, so a polling request can
 * read it while the export writes. start claims an id, update overwrites its step and end frees
 * it.
 */
#include "server/export_progress.hpp"

#include <algorithm>

namespace tavrel::server {

bool ExportProgress::valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool ExportProgress::start(const std::string& id) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry alone, so a second start under a running id returns false
  // without resetting its progress.
  return steps_.emplace(id, ExportStep{"measuring", 0.0}).second;
}

void ExportProgress::update(const std::string& id, ExportStep step) {
  std::lock_guard lock(mutex_);
  auto found = steps_.find(id);
  if (found != steps_.end()) found->second = std::move(step);
}

void ExportProgress::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  steps_.erase(id);
}

std::optional<ExportStep> ExportProgress::step(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = steps_.find(id);
  if (found == steps_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavrel::server
