// Threads for the requests whose routes take long (reading a body, reading a
// file, measuring): each such request runs on a thread of its own. A thread
// that has finished its request waits a while for the next one before it
// ends, so a busy page does not pay a thread start per request.
//
// At most `limit` threads run at once; the service never asks for more, since
// it holds at most that many connections and each has at most one request in
// progress. Threads share only reference-counted state with this object, so a
// thread still ending while the process exits touches nothing destroyed.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tavrel::server {

class RequestThreads {
 public:
  explicit RequestThreads(std::size_t limit, std::chrono::milliseconds idle_life = std::chrono::seconds(2));
  // Waits until every thread has ended (shutdown()).
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `task` on a waiting thread or a new one; at the limit, on the next
  // thread that finishes its task. Throws OtherFailure when a thread is needed
  // and the system refuses to start one; the task is then not run. `task`
  // must not throw.
  void run(std::function<void()> task);

  // Lets waiting threads end at once and waits until every thread has ended,
  // running tasks included. run() may not be called after it.
  void shutdown();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel::server
