/*
 * Spreads the tasks of a parallel_for over the calling thread and detached workers, which draw on
 * the same count of free cores as CoreLease. The caller queues a Job that lives on its own stack;
 * caller and workers then claim indices from its atomic counter until none are left. One mutex
 * guards the queue, the helper counts and the free cores. The caller takes no core from that
 * count, relying on the lease it holds.
 */
#include "audio/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace tavrel::audio {
namespace {

struct Job {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* task = nullptr;
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;  // the first failure; guarded by error_lock
  std::mutex error_lock;
  unsigned helpers = 0;      // workers inside run(); guarded by the pool's lock

  // Claims and runs tasks until none are left.
  void run() {
    // Each index goes to one thread. With count 3 and two threads, next ends at 5: three claims,
    // then one past the end by each thread.
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
        next = count;  // skip what has not started
      }
    }
  }
  bool exhausted() const { return next.load() >= count; }
};

class Pool {
 public:
  static Pool& shared() {
    // Never destroyed: workers may still be waiting when the process ends.
    static Pool* pool = new Pool();
    return *pool;
  }

  void lease() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return free_cores_ > 0; });
    --free_cores_;
  }

  void release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++free_cores_;
    }
    // Leases, idle workers and finishing callers wait on this one variable, so waking a single
    // thread could pick one that still cannot go on.
    changed_.notify_all();
  }

  void run(Job& job) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      start_workers();
      jobs_.push_back(&job);
    }
    changed_.notify_all();
    job.run();
    std::unique_lock<std::mutex> hold(lock_);
    // Unqueued first, so no further worker joins; then the helpers must leave, as the job dies
    // with the caller's frame. Does nothing if a worker already popped it.
    jobs_.remove(&job);
    changed_.wait(hold, [&] { return job.helpers == 0; });
  }

 private:
  Pool() : free_cores_(usable_cores()) {}

  // Called with lock_ held.
  void start_workers() {
    if (started_) return;
    started_ = true;
    for (unsigned i = 0; i < usable_cores(); ++i) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        break;  // fewer helpers; callers still run their own tasks
      }
    }
  }

  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [&] {
        while (!jobs_.empty() && jobs_.front()->exhausted()) jobs_.pop_front();
        return free_cores_ > 0 && !jobs_.empty();
      });
      Job* job = jobs_.front();
      // With 4 cores and 2 leased, at most 2 workers run. Counting the helper before unlocking
      // keeps the job alive.
      --free_cores_;
      ++job->helpers;
      hold.unlock();
      job->run();
      hold.lock();
      --job->helpers;
      ++free_cores_;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  unsigned free_cores_;
  std::list<Job*> jobs_;
  bool started_ = false;
};

}  // namespace

unsigned usable_cores() {
  static const unsigned cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return cores;
}

CoreLease::CoreLease() { Pool::shared().lease(); }
CoreLease::~CoreLease() { Pool::shared().release(); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  Job job;
  job.count = count;
  job.task = &task;
  if (count == 1 || usable_cores() == 1) {
    job.run();
  } else {
    Pool::shared().run(job);
  }
  // Needs no error_lock: every helper has left by now.
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace tavrel::audio
