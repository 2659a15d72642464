// The machine's cores, shared by every measurement of the process, so that
// measurements running side by side (tavrel-measure --jobs, concurrent
// uploads) never run more threads than there are cores.
//
// A measurement holds a CoreLease for its whole run: one core is its own.
// Its parallel steps call parallel_for, which runs tasks on the calling
// thread and on as many pool workers as there are cores not leased or busy.
// With one measurement on two cores, both cores work on it; with two, each
// runs on its own core.
//
// Thread-safe throughout.
#pragma once

#include <cstddef>
#include <functional>

namespace tavrel::audio {

// The cores this process may run on (its CPU affinity mask, so `taskset -c
// 0` makes every measurement single-threaded), at least 1.
unsigned usable_cores();

// One core reserved for the constructing thread; waits while every core is
// reserved or busy. Not movable.
class CoreLease {
 public:
  CoreLease();
  ~CoreLease();
  CoreLease(const CoreLease&) = delete;
  CoreLease& operator=(const CoreLease&) = delete;
};

// Runs task(i) for every i in [0, count), on the calling thread and on idle
// pool workers, and returns when all have run. Tasks must not depend on one
// another's order. When a task throws, the tasks not yet started are
// skipped and the first exception is rethrown once the others have ended.
// Runs everything on the calling thread when no worker can be had.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace tavrel::audio
