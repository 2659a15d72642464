#include "server/request_threads.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/failure.hpp"

namespace tavrel::server {

struct RequestThreads::Shared {
  Shared(std::size_t limit, std::chrono::milliseconds idle_life) : limit(limit), idle_life(idle_life) {}

  const std::size_t limit;
  const std::chrono::milliseconds idle_life;
  std::mutex mutex;
  std::condition_variable work;   // a task waits, or the threads should end
  std::condition_variable ended;  // `threads` fell to zero
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for a task
  bool closing = false;
};

namespace {

void serve_tasks(std::shared_ptr<RequestThreads::Shared> shared) {
  RequestThreads::Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (s.tasks.empty()) {
      if (s.closing) break;
      ++s.waiting;
      const bool woken = s.work.wait_for(lock, s.idle_life, [&] { return !s.tasks.empty() || s.closing; });
      --s.waiting;
      if (!woken) break;
    }
    if (s.tasks.empty()) break;
    std::function<void()> task = std::move(s.tasks.front());
    s.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits again
    lock.lock();
  }
  if (--s.threads == 0) s.ended.notify_all();
}

}  // namespace

RequestThreads::RequestThreads(std::size_t limit, std::chrono::milliseconds idle_life)
    : shared_(std::make_shared<Shared>(limit, idle_life)) {}

RequestThreads::~RequestThreads() { shutdown(); }

void RequestThreads::run(std::function<void()> task) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.tasks.push_back(std::move(task));
  if (s.tasks.size() <= s.waiting) {
    s.work.notify_one();
    return;
  }
  // At the limit the task waits for the next thread that finishes its own.
  if (s.threads >= s.limit) return;
  ++s.threads;
  try {
    std::thread(serve_tasks, shared_).detach();
  } catch (...) {
    --s.threads;
    s.tasks.pop_back();
    throw OtherFailure("cannot start a request thread: " + describe_current_failure().message);
  }
}

void RequestThreads::shutdown() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->work.notify_all();
  shared_->ended.wait(lock, [this] { return shared_->threads == 0; });
}

}  // namespace tavrel::server
