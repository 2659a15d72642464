/*
 * Shares a fixed number of bytes among concurrent measurements by counting reservations; it
 * allocates nothing itself. A Reservation forwards its changes to its budget, where growing may
 * wait until another one shrinks or ends. The mutex guards the bytes used and the counts of
 * holders and of holders that wait, from which grow() recognises a deadlock. The process-wide
 * budget takes its size once, from a setting or from what the system reports as available.
 */
#include "audio/memory_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace tavrel::audio {

// Units are decimal, with one digit after the point below 10 MB and from 1 GB on: 9500000 gives
// "9.5 MB", 12300000 gives "12 MB".
std::string memory_size_text(std::size_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
  } else if (b >= 1e7) {
    std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
  }
  return text;
}

MemoryBudget::MemoryBudget(std::size_t total_bytes) : total_(total_bytes) {}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

MemoryBudget::Reservation MemoryBudget::reserve(std::size_t bytes, const Interruption& stop) {
  Reservation r;
  r.budget_ = this;
  r.grow_to(bytes, stop);
  return r;
}

MemoryShortage file_too_long(std::size_t bytes, const std::string& context) {
  return MemoryShortage("File too long to measure in the available memory: needs " + memory_size_text(bytes) + " " +
                        context);
}

// `bytes` is the new total for r, not an increment. If this throws, r keeps what it had.
void MemoryBudget::grow(Reservation& r, std::size_t bytes, const Interruption& stop,
                        const std::function<void(std::size_t)>& waiting) {
  if (bytes <= r.bytes_) return;
  if (bytes > total_) {
    throw file_too_long(bytes, "of the " + memory_size_text(total_) + " set aside for measuring");
  }
  std::unique_lock lock(mutex_);
  const bool holding = r.bytes_ > 0;
  bool told = false;
  // used_ never exceeds total_, so the subtraction cannot wrap, whereas adding the request to
  // used_ could.
  while (total_ - used_ < bytes - r.bytes_) {
    // With a total of 10 GB, A holding 6 and B holding 4, A may wait for 8; when B then asks for
    // 5, it is refused, and A can go on once B lets go. A request that holds nothing blocks nobody
    // and may wait.
    if (holding && waiting_holders_ + 1 >= holders_) {
      // Everyone else holding memory waits for more as well: waiting would
      // never end.
      throw file_too_long(bytes, "while other measurements hold " + memory_size_text(used_ - r.bytes_));
    }
    // Told at most once per call, and without the lock, so the callback may use this budget.
    // Memory may have been freed meanwhile, hence the fresh test before sleeping.
    if (waiting && !told) {
      told = true;
      const std::size_t free = total_ - used_;
      lock.unlock();
      waiting(free);
      lock.lock();
      continue;
    }
    if (holding) ++waiting_holders_;
    // A stop request does not signal released_, so the wait ends every 100 ms to look for one.
    released_.wait_for(lock, std::chrono::milliseconds(100));
    if (holding) --waiting_holders_;
    if (stop.requested()) {
      lock.unlock();
      stop.check();
      lock.lock();
    }
  }
  if (!holding) ++holders_;
  used_ += bytes - r.bytes_;
  r.bytes_ = bytes;
}

bool MemoryBudget::try_grow(Reservation& r, std::size_t bytes) {
  if (bytes <= r.bytes_) return true;
  std::lock_guard lock(mutex_);
  if (bytes > total_ || total_ - used_ < bytes - r.bytes_) return false;
  if (r.bytes_ == 0) ++holders_;
  used_ += bytes - r.bytes_;
  r.bytes_ = bytes;
  return true;
}

void MemoryBudget::shrink(Reservation& r, std::size_t bytes) {
  if (bytes >= r.bytes_) return;
  {
    std::lock_guard lock(mutex_);
    used_ -= r.bytes_ - bytes;
    r.bytes_ = bytes;
    if (bytes == 0) --holders_;
  }
  // Wakes all waiters because they want different amounts: a single one woken might still not fit
  // while another would.
  released_.notify_all();
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
  // Leaves the source without a budget, so its destructor gives nothing back and the bytes are
  // counted once.
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    shrink_to(0);
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() { shrink_to(0); }

bool MemoryBudget::Reservation::try_grow_to(std::size_t bytes) {
  if (!budget_) throw OtherFailure("a memory reservation without a budget");
  return budget_->try_grow(*this, bytes);
}

void MemoryBudget::Reservation::grow_to(std::size_t bytes, const Interruption& stop,
                                        const std::function<void(std::size_t)>& waiting) {
  if (!budget_) throw OtherFailure("a memory reservation without a budget");
  budget_->grow(*this, bytes, stop, waiting);
}

void MemoryBudget::Reservation::shrink_to(std::size_t bytes) {
  if (budget_) budget_->shrink(*this, bytes);
}

// Returns 0 for text it cannot use: "1.5G" gives 1500000000, but "2GB" gives 0.
std::size_t parse_byte_amount(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return 0;
  }
  double unit = 1;
  std::string rest = text.substr(used);
  if (rest == "K" || rest == "k") unit = 1e3;
  else if (rest == "M" || rest == "m") unit = 1e6;
  else if (rest == "G" || rest == "g") unit = 1e9;
  else if (!rest.empty()) return 0;
  const double bytes = value * unit;
  // Written as a negation so that NaN, which std::stod accepts, is refused too. The upper bound
  // keeps the conversion to size_t in range.
  if (!(bytes >= 1) || bytes > static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) return 0;
  return static_cast<std::size_t>(bytes);
}

namespace {

// MemAvailable of /proc/meminfo in bytes, or 0.
std::size_t system_available_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::size_t kilobytes = 0;
  std::string unit;
  // Reads name, number and unit in threes. MemAvailable comes before the huge page counts, which
  // have no unit and would break the pattern.
  while (meminfo >> name >> kilobytes >> unit) {
    if (name == "MemAvailable:") return kilobytes * 1024;
  }
  return 0;
}

// What this process's control group (cgroup v2) still allows, or the
// largest size_t when it sets no limit.
std::size_t control_group_headroom() {
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::string group;
  while (std::getline(membership, line)) {
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  }
  if (group.empty()) return kUnlimited;
  const std::string folder = "/sys/fs/cgroup" + group;
  std::ifstream max_file(folder + "/memory.max");
  std::string max_text;
  if (!(max_file >> max_text) || max_text == "max") return kUnlimited;
  std::ifstream current_file(folder + "/memory.current");
  std::size_t current = 0;
  current_file >> current;
  const std::size_t limit = std::strtoull(max_text.c_str(), nullptr, 10);
  return limit > current ? limit - current : 0;
}

std::size_t default_budget() {
  if (const char* setting = std::getenv("TAVREL_MEMORY_BUDGET")) {
    // A usable setting is taken as it stands, with no margin; any other falls through to the
    // system's figures.
    if (std::size_t bytes = parse_byte_amount(setting)) return bytes;
  }
  constexpr std::size_t kMargin = std::size_t{256} << 20;
  constexpr std::size_t kLeast = std::size_t{64} << 20;
  std::size_t available = std::min(system_available_bytes(), control_group_headroom());
  if (available == 0) available = std::size_t{1} << 30;  // no figures at all: 1 GiB
  const std::size_t margin = std::max(kMargin, available / 8);
  // 8 GiB available leaves 7 GiB, 1 GiB leaves 768 MiB, and 300 MiB gives the 64 MiB minimum.
  // Comparing first keeps the subtraction from wrapping.
  return available > margin + kLeast ? available - margin : kLeast;
}

}  // namespace

MemoryBudget& measuring_budget() {
  // Built on the first call, even when threads race to it; later changes to the setting or to free
  // memory have no effect.
  static MemoryBudget budget(default_budget());
  return budget;
}

}  // namespace tavrel::audio
