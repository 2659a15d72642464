#include "server/connection_threads.hpp"

#include <system_error>
#include <thread>

#include "base/console.hpp"
#include "base/failure.hpp"

namespace tavrel::server {
namespace {

void serve_connection(const std::function<void()>& connection) {
  try {
    connection();
  } catch (...) {
    // The library answers what routes throw; this is a failure of the
    // connection itself (memory exhausted while reading headers, say).
    console_line("HTTP server error: a connection failed: " + describe_current_failure().message);
  }
}

}  // namespace

void ConnectionThreads::enqueue(std::function<void()> connection) {
  auto job = std::make_shared<std::function<void()>>(std::move(connection));
  {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  try {
    std::thread([count = count_, job] {
      serve_connection(*job);
      std::lock_guard lock(count->mutex);
      if (--count->running == 0) count->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(count_->mutex);
      --count_->running;
    }
    serve_connection(*job);
  }
}

void ConnectionThreads::shutdown() {
  std::unique_lock lock(count_->mutex);
  count_->ended.wait(lock, [this] { return count_->running == 0; });
}

}  // namespace tavrel::server
