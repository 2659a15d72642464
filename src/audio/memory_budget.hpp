// The working memory that measurements may hold at once, shared by every
// measurement of the process (concurrent uploads, tavrel-measure --jobs), so
// that together they never ask the system for more than it has: a
// measurement that cannot fit fails with a clear reason, one that fits but
// not now waits for others to finish, and the process is never the one the
// kernel ends for running out of memory.
//
// Measurements reserve their estimated peak before they allocate it (see
// measurement_plan.hpp) and give it back when they end. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "audio/interruption.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {

// Raised when a measurement cannot have the memory it needs: its message
// says how much ("File too long to measure in the available memory: needs
// 3.2 GB").
struct MemoryShortage : OtherFailure {
  explicit MemoryShortage(const std::string& m) : OtherFailure(m) {}
};

// "File too long to measure in the available memory: needs {bytes as
// memory_size_text} {context}", the one text of a file that cannot be
// measured in the memory there is.
MemoryShortage file_too_long(std::size_t bytes, const std::string& context);

// An amount of memory as people read it: "2.6 GB" from a gigabyte on, "48
// MB" below, "0.5 MB" below ten megabytes (decimal units).
std::string memory_size_text(std::size_t bytes);

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total_bytes);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t total() const { return total_; }
  std::size_t in_use() const;

  // A share of the budget, held until it is destroyed (or shrunk).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();

    std::size_t bytes() const { return bytes_; }

    // Holds `bytes` in all (more than now; never less). Waits while other
    // reservations hold what is missing and can still finish, calling
    // `waiting` once with the bytes free when it starts to wait. Throws
    // MemoryShortage when `bytes` exceeds the whole budget, or when every
    // other holder is itself waiting for more (nobody could go on); throws
    // what `stop` throws when it asks to end the wait.
    void grow_to(std::size_t bytes, const Interruption& stop = {},
                 const std::function<void(std::size_t free)>& waiting = {});

    // Holds `bytes` in all when that much is free now and true; else false,
    // holding what it held. Never waits: for memory that is only worth
    // having at once.
    bool try_grow_to(std::size_t bytes);
    // Gives back all but `bytes` (when it holds more).
    void shrink_to(std::size_t bytes);

   private:
    friend class MemoryBudget;
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A reservation of `bytes`, as grow_to from nothing.
  Reservation reserve(std::size_t bytes, const Interruption& stop = {});

  // True when `bytes` could ever be held.
  bool could_hold(std::size_t bytes) const { return bytes <= total_; }

 private:
  void grow(Reservation& r, std::size_t bytes, const Interruption& stop,
            const std::function<void(std::size_t)>& waiting);
  bool try_grow(Reservation& r, std::size_t bytes);
  void shrink(Reservation& r, std::size_t bytes);

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::size_t used_ = 0;
  std::size_t holders_ = 0;          // reservations holding more than nothing
  std::size_t waiting_holders_ = 0;  // of those, how many wait for more
};

// The budget of this process's measurements, made at first use: the
// setting TAVREL_MEMORY_BUDGET when it is set (bytes, or with a suffix K, M
// or G: "1.5G"), else the memory the system says is available then (and
// what the process's control group still allows), less a margin of an
// eighth and at least 256 MB for everything else the process and the
// desktop need.
MemoryBudget& measuring_budget();

// The bytes TAVREL_MEMORY_BUDGET-style text names ("800M", "2G", "123456"),
// or 0 when the text is not such an amount.
std::size_t parse_byte_amount(const std::string& text);

}  // namespace tavrel::audio
