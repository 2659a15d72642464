// The slot in which the server thread records why the service could not
// start or stopped serving. Written at most once (by the server thread), read
// by the main thread after a failed readiness wait; both go through one mutex,
// so a reader sees either no text or the whole text. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tavrel::server {

class StartupError {
 public:
  // Stores `text` unless a text is already stored.
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
  }
  std::optional<std::string> read() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace tavrel::server
