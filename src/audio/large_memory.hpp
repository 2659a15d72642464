// Memory for the large arrays of a measurement (decoded blocks, transform
// grids): aligned for SIMD, and, from kHugePageBytes on, backed by transparent
// huge pages where the system offers them. On the virtual machines this runs
// on, touching fresh memory for the first time costs 2-4 ms per MB in small
// pages and a tenth of that in huge pages, a first-order cost of a
// measurement.
//
// Exhaustion is reported as std::bad_alloc. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tavrel::audio {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` (0 allowed) aligned to 64 bytes. From kHugePageBytes on, the
// memory is aligned to a huge page and reads as zero: a mapping that an
// earlier measurement gave back, cleared, when one of about the size is
// kept (the process keeps a few, free for the system to take back while
// idle); else mapped afresh, its pages only taken from the system as they
// are first touched.
void* allocate_large(std::size_t bytes);
// Frees what allocate_large(bytes) gave.
void free_large(void* p, std::size_t bytes) noexcept;
// Frees what allocate_large(bytes) gave straight back to the system: for
// the many short-lived pieces of one measurement, which would crowd out the
// few mappings kept for the next measurement's grids.
void release_large(void* p, std::size_t bytes) noexcept;
// True when allocate_large(bytes) gives memory that reads as zero.
inline bool large_memory_is_zeroed(std::size_t bytes) { return bytes >= kHugePageBytes; }

// Memory made ready for an allocate_large whose size is not known yet: an
// address range of at most `most` bytes is set aside (nothing is taken from
// the system), and its pages are taken as the owner learns how much it will
// need. keep(bytes) leaves the first `bytes` among the mappings kept for
// the next allocate_large, which then finds its pages already there. What
// is not kept is given back when the object ends. One thread uses an
// object at a time; stop() may be called from any.
class ForeseenMapping {
 public:
  explicit ForeseenMapping(std::size_t most);
  ~ForeseenMapping();
  ForeseenMapping(const ForeseenMapping&) = delete;
  ForeseenMapping& operator=(const ForeseenMapping&) = delete;

  // Takes the pages up to `bytes` (at most the range) from the system;
  // returns early, with fewer, once stop() was called.
  void touch(std::size_t bytes);
  std::size_t touched() const { return touched_; }
  // Ends a touch under way.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  // Leaves the first `bytes` for the next allocate_large of that size;
  // nothing when they exceed the range.
  void keep(std::size_t bytes);

 private:
  char* start_ = nullptr;
  std::size_t size_ = 0;
  std::size_t touched_ = 0;
  std::atomic<bool> stopped_{false};
};

// Gives the whole pages inside [p, p + bytes) back to the system: their
// contents are lost (they read as zero if touched again). For an array that
// is being consumed front to back, so that its memory shrinks while the next
// array grows.
void discard_pages(void* p, std::size_t bytes) noexcept;

// std::allocator with allocate_large behind it.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// The same for short-lived arrays, freed with release_large.
template <class T>
struct ShortLivedAllocator : LargeAllocator<T> {
  using value_type = T;
  ShortLivedAllocator() = default;
  template <class U>
  ShortLivedAllocator(const ShortLivedAllocator<U>&) noexcept {}
  void deallocate(T* p, std::size_t n) noexcept { release_large(p, n * sizeof(T)); }
  template <class U>
  struct rebind {
    using other = ShortLivedAllocator<U>;
  };
};

// The sample array of a decoded block.
using SampleVector = std::vector<float, LargeAllocator<float>>;

}  // namespace tavrel::audio
