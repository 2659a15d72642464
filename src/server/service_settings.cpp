#include "server/service_settings.hpp"

#include <mutex>

namespace tavrel::server {
namespace {

struct Settings {
  std::mutex mutex;
  std::filesystem::path upload_folder;
};

// Never destroyed: request threads may still read it while the process exits.
Settings& settings() {
  static Settings* instance = new Settings;
  return *instance;
}

}  // namespace

std::filesystem::path upload_folder() {
  std::lock_guard lock(settings().mutex);
  return settings().upload_folder;
}

void set_upload_folder(std::filesystem::path folder) {
  std::lock_guard lock(settings().mutex);
  settings().upload_folder = std::move(folder);
}

}  // namespace tavrel::server
