// Lets whoever asked for a long piece of work end it early: a question the
// work asks between its steps ("is anyone still waiting for this?"). A
// measurement asks it in every phase: while it decodes, waits for memory,
// spreads its samples onto grids, transforms them, interpolates and meters;
// the service answers it from the client's connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/failure.hpp"

namespace tavrel::audio {

// What ends work that was asked to stop: an other failure whose message is
// the interruption's reason. Steps that fall back on a failure (a sample
// peak for a failed oversampling) pass this one on.
struct Interrupted : OtherFailure {
  explicit Interrupted(const std::string& reason) : OtherFailure(reason) {}
};

class Interruption {
 public:
  // Never interrupts.
  Interruption() = default;
  // Interrupts once `requested` returns true; `reason` says why, as the
  // message of the failure that ends the work. `requested` is called from
  // the working thread only, cheaply and often.
  Interruption(std::function<bool()> requested, std::string reason)
      : requested_(std::move(requested)), reason_(std::move(reason)) {}

  bool requested() const { return requested_ && requested_(); }
  bool can_interrupt() const { return static_cast<bool>(requested_); }
  const std::string& reason() const { return reason_; }

  // Throws Interrupted with the reason when the work should end.
  void check() const {
    if (requested()) throw Interrupted(reason_);
  }

 private:
  std::function<bool()> requested_;
  std::string reason_;
};

// An Interruption watched on behalf of parallel tasks (parallel_for runs
// some of them on the calling thread). Only the thread that made the watch
// asks the question, at most every kEvery; once it was answered yes, the
// check of every task on every thread throws, so the whole step ends within
// a piece of work per thread.
class InterruptionWatch {
 public:
  static constexpr std::chrono::milliseconds kEvery{10};

  InterruptionWatch() = default;
  explicit InterruptionWatch(Interruption stop) : stop_(std::move(stop)), owner_(std::this_thread::get_id()) {}

  // Throws Interrupted when the work should end. Cheap: call it for every
  // piece of work of about a millisecond or more.
  void check() const { ask(false); }
  // The same, asking now whatever the time since the last question: at the
  // start of each step, so that no step, however short, goes unasked.
  void check_now() const { ask(true); }

 private:
  void ask(bool now_anyway) const {
    if (!stop_.can_interrupt()) return;
    if (!stopped_.load(std::memory_order_relaxed) && std::this_thread::get_id() == owner_) {
      const auto now = std::chrono::steady_clock::now();
      if (now_anyway || now - asked_ >= kEvery) {
        asked_ = now;
        if (stop_.requested()) stopped_.store(true, std::memory_order_relaxed);
      }
    }
    if (stopped_.load(std::memory_order_relaxed)) throw Interrupted(stop_.reason());
  }


  Interruption stop_;
  std::thread::id owner_;
  mutable std::chrono::steady_clock::time_point asked_{};
  mutable std::atomic<bool> stopped_{false};
};

}  // namespace tavrel::audio
