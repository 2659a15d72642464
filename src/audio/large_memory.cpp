#include "audio/large_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
  // or null; `zero` tells one whose pages are known to read as zero.
  void* take(std::size_t size, bool& zero) {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t have = kept_[i].size;
      if (have >= size && have <= 2 * size && (best == kept_.size() || have < kept_[best].size)) best = i;
    }
    if (best == kept_.size()) return nullptr;
    const Mapping found = kept_[best];
    zero = found.zero;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= found.size;
    if (found.size > size) ::munmap(static_cast<char*>(found.start) + size, found.size - size);
    return found.start;
  }

  // Keeps `start` (a mapping of `size` bytes) when there is room, else
  // unmaps it. With `first`, the oldest mappings kept make room for it, and
  // its pages are not marked free: it is about to be taken. Such a mapping
  // has only ever been written with zeros.
  void give(void* start, std::size_t size, bool first = false) {
    std::vector<Mapping> dropped;
    {
      std::lock_guard<std::mutex> hold(lock_);
      while (first && !kept_.empty() && (kept_.size() >= kMostKept || bytes_ + size > limit_)) {
        dropped.push_back(kept_.front());
        bytes_ -= kept_.front().size;
        kept_.erase(kept_.begin());
      }
      if (kept_.size() < kMostKept && bytes_ + size <= limit_) {
        if (!first) ::madvise(start, size, MADV_FREE);
        kept_.push_back({start, size, first});
        bytes_ += size;
        start = nullptr;
      }
    }
    for (const Mapping& m : dropped) ::munmap(m.start, m.size);
    if (start != nullptr) ::munmap(start, size);
  }

 private:
  static constexpr std::size_t kMostKept = 4;
  struct Mapping {
    void* start;
    std::size_t size;
    bool zero;  // never written but with zeros
  };
  MappingPool()
      : limit_(static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) /
               4) {}

  std::mutex lock_;
  std::vector<Mapping> kept_;
  std::size_t bytes_ = 0;
  const std::size_t limit_;
};

// A fresh mapping of `size` bytes (a whole number of huge pages) starting
// on a huge page, or null.
void* map_aligned(std::size_t size, int flags) {
  // Map one huge page more than needed and trim, so the start is aligned.
  void* raw = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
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

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes < kHugePageBytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes == 0 ? 64 : bytes) != 0 || p == nullptr) throw std::bad_alloc();
    return p;
  }
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - 2 * kHugePageBytes) throw std::bad_alloc();
  const std::size_t size = mapped_bytes(bytes);
  bool zero = false;
  if (void* kept = MappingPool::shared().take(size, zero)) {
    // What is still there of its last use (the system may have taken some
    // pages back, which read as zero) is cleared.
    if (!zero) std::memset(kept, 0, size);
    return kept;
  }
  void* fresh = map_aligned(size, 0);
  if (fresh == nullptr) throw std::bad_alloc();
  return fresh;
}

ForeseenMapping::ForeseenMapping(std::size_t most) {
  if (most < kHugePageBytes || most > static_cast<std::size_t>(PTRDIFF_MAX) - 2 * kHugePageBytes) return;
  size_ = mapped_bytes(most);
  // Address space only: pages are counted against the system as touched.
  start_ = static_cast<char*>(map_aligned(size_, MAP_NORESERVE));
  if (start_ == nullptr) size_ = 0;
}

ForeseenMapping::~ForeseenMapping() {
  if (start_ != nullptr) ::munmap(start_, size_);
}

void ForeseenMapping::touch(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bytes = std::min(bytes, size_);
  // A huge page at a time, so that stop() ends it soon.
  while (touched_ < bytes && !stopped_.load(std::memory_order_relaxed)) {
    const std::size_t end = std::min(bytes, touched_ + kHugePageBytes);
    for (std::size_t at = touched_; at < end; at += page) start_[at] = 0;
    touched_ = end;
  }
}

void ForeseenMapping::keep(std::size_t bytes) {
  const std::size_t size = mapped_bytes(bytes);
  if (start_ == nullptr || bytes < kHugePageBytes || size > size_) return;
  if (size < size_) ::munmap(start_ + size, size_ - size);
  MappingPool::shared().give(start_, size, true);
  start_ = nullptr;
  size_ = touched_ = 0;
}

void free_large(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePageBytes) {
    std::free(p);
  } else {
    MappingPool::shared().give(p, mapped_bytes(bytes));
  }
}

void release_large(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePageBytes) {
    std::free(p);
  } else {
    ::munmap(p, mapped_bytes(bytes));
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
