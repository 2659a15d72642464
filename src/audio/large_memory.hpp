// Memory for the large arrays of a measurement (decoded blocks, transform
// grids): aligned for SIMD, and, from kHugePageBytes on, backed by transparent
// huge pages where the system offers them. On the virtual machines this runs
// on, touching fresh memory for the first time costs 2-4 ms per MB in small
// pages and a tenth of that in huge pages, a first-order cost of a
// measurement.
//
// Exhaustion is reported as std::bad_alloc. Thread-safe.
#pragma once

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
// True when allocate_large(bytes) gives memory that reads as zero.
inline bool large_memory_is_zeroed(std::size_t bytes) { return bytes >= kHugePageBytes; }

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

// The sample array of a decoded block.
using SampleVector = std::vector<float, LargeAllocator<float>>;

}  // namespace tavrel::audio
