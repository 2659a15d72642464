// The slot in which the server thread records why the service could not
// start or stopped serving, and that it did start: its own socket listens on
// its port. Written by the server thread, read by the main thread while it
// waits for the service; both go through one mutex, so a reader sees either
// no text or the whole text. Thread-safe.
//
// A connection accepted on the port proves nothing by itself: another
// process (another instance that chose the same free port a moment earlier)
// may be the one listening there, with another session token.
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
  // Notes that the service's socket is bound and listening.
  void record_listening() {
    std::lock_guard lock(mutex_);
    listening_ = true;
  }
  bool listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  bool listening_ = false;
};

}  // namespace tavrel::server
