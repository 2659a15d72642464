// The shared cores: every task runs once, failures come back to the caller,
// and measurements holding cores never outnumber them.
#include "audio/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrel::audio {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceAndUsesTheFreeCores) {
  std::vector<std::atomic<int>> runs(1000);
  std::mutex lock;
  std::set<std::thread::id> threads;
  parallel_for(runs.size(), [&](std::size_t i) {
    runs[i]++;
    // Long enough that an idle worker joins in.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> hold(lock);
    threads.insert(std::this_thread::get_id());
  });
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
  EXPECT_LE(threads.size(), usable_cores() + 1u);
  if (usable_cores() > 1) {
    EXPECT_GT(threads.size(), 1u);
  }
  parallel_for(0, [](std::size_t) { FAIL() << "no task to run"; });
}

TEST(WorkerPool, TheFirstFailureReachesTheCallerAndStopsWhatHasNotStarted) {
  std::atomic<int> started{0};
  EXPECT_THROW(parallel_for(10000,
                            [&](std::size_t i) {
                              ++started;
                              if (i == 0) throw std::runtime_error("task 0 failed");
                              // Long enough that the rest cannot all start
                              // before the failure is seen.
                              std::this_thread::sleep_for(std::chrono::microseconds(50));
                            }),
               std::runtime_error);
  EXPECT_LT(started.load(), 10000);
  // The pool is still whole afterwards.
  std::atomic<int> done{0};
  parallel_for(100, [&](std::size_t) { ++done; });
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, MeasurementsHoldingCoresNeverOutnumberThem) {
  // Twice as many measurements as cores, each holding a core for a while
  // and running parallel steps: never more of them at once than cores, and
  // every step completes.
  const unsigned measurements = 2 * usable_cores();
  std::atomic<unsigned> holding{0}, most{0};
  std::atomic<int> steps{0};
  std::vector<std::thread> threads;
  for (unsigned m = 0; m < measurements; ++m) {
    threads.emplace_back([&] {
      const CoreLease core;
      const unsigned now = ++holding;
      unsigned seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      parallel_for(8, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++steps;
      });
      --holding;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), usable_cores());
  EXPECT_EQ(steps.load(), static_cast<int>(8 * measurements));
}

}  // namespace
}  // namespace tavrel::audio
