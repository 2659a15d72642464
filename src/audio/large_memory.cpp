#include "audio/large_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tavrel::audio {
namespace {

std::size_t mapped_bytes(std::size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

// Mappings given back, kept for the next measurement: on the machines this
// runs on, writing memory already mapped costs a small part of what taking
// fresh pages from the system does. Their pages are marked free (MADV_FREE),
// so the system takes them back when it needs them, and they cost nothing
// while idle. A few of them, and no more than a quarter of the machine.
class MappingPool {
 public:
  static MappingPool& shared() {
    static MappingPool pool;
    return pool;
  }

  // A kept mapping of `size` bytes or somewhat more (its tail given back),
  // or null.
  void* take(std::size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t have = kept_[i].size;
      if (have >= size && have <= 2 * size && (best == kept_.size() || have < kept_[best].size)) best = i;
    }
    if (best == kept_.size()) return nullptr;
    const Mapping found = kept_[best];
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= found.size;
    if (found.size > size) ::munmap(static_cast<char*>(found.start) + size, found.size - size);
    return found.start;
  }

  // Keeps `start` (a mapping of `size` bytes) when there is room, else
  // unmaps it.
  void give(void* start, std::size_t size) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (kept_.size() < kMostKept && bytes_ + size <= limit_) {
        ::madvise(start, size, MADV_FREE);
        kept_.push_back({start, size});
        bytes_ += size;
        return;
      }
    }
    ::munmap(start, size);
  }

 private:
  static constexpr std::size_t kMostKept = 4;
  struct Mapping {
    void* start;
    std::size_t size;
  };
  MappingPool()
      : limit_(static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) /
               4) {}

  std::mutex lock_;
  std::vector<Mapping> kept_;
  std::size_t bytes_ = 0;
  const std::size_t limit_;
};

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes < kHugePageBytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes == 0 ? 64 : bytes) != 0 || p == nullptr) throw std::bad_alloc();
    return p;
  }
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - 2 * kHugePageBytes) throw std::bad_alloc();
  const std::size_t size = mapped_bytes(bytes);
  if (void* kept = MappingPool::shared().take(size)) {
    // What is still there of its last use (the system may have taken some
    // pages back, which read as zero) is cleared.
    std::memset(kept, 0, size);
    return kept;
  }
  // Map one huge page more than needed and trim, so the start is aligned.
  void* raw = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size;
  const std::uintptr_t end = start + size + kHugePageBytes;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  // Advice only: where huge pages are off, small pages serve as before.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void free_large(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePageBytes) {
    std::free(p);
  } else {
    MappingPool::shared().give(p, mapped_bytes(bytes));
  }
}

void discard_pages(void* p, std::size_t bytes) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace tavrel::audio
