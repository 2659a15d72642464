// The service's task queue: one new thread per accepted connection, no cap.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrel::server {

// Runs each connection on a detached thread of its own. shutdown(), which
// the library calls when it stops listening, waits until every connection
// thread has ended, so the server object outlives them all. The threads
// share only a reference-counted count with the queue, so a thread finishing
// while the process exits touches nothing already destroyed. When no thread
// can be started, the connection is served on the accepting thread instead of
// being dropped. Used by the accepting thread only.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> connection) override;
  void shutdown() override;

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace tavrel::server
