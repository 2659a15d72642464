// How far the exports under way are, by the id the page gave each one, for
// "/export-progress" to report while "/export" works. An entry lives from the
// export's start to its answer. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::server {

struct ExportStep {
  std::string stage;      // "measuring", "writing" or "checking"
  double fraction = 0.0;  // how far through the stage, 0 to 1
};

class ExportProgress {
 public:
  // Whether `id` can name an export: 1 to 64 letters, digits, '-' or '_'.
  static bool valid_id(std::string_view id);

  // Starts reporting under `id`; false when an export under way already
  // has it.
  bool start(const std::string& id);
  void update(const std::string& id, ExportStep step);
  void end(const std::string& id);

  // The step of the export `id`, or none when no export has that id now.
  std::optional<ExportStep> step(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ExportStep> steps_;
};

}  // namespace tavrel::server
