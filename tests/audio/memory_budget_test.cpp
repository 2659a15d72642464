// The measuring budget: reservations that fit are granted, ones that fit but
// not now wait for memory to be given back, ones that never fit fail at
// once with their size, and waits end when nobody could go on or when the
// waiter's client asks to stop. The plan: which steps a budget allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

#include "audio/large_memory.hpp"
#include "audio/measurement_plan.hpp"
#include "audio/memory_budget.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, GrantsWaitsForReleaseAndRefusesWhatNeverFits) {
  MemoryBudget budget(1000);
  auto first = budget.reserve(600);
  EXPECT_EQ(budget.in_use(), 600u);

  std::atomic<std::size_t> free_when_waiting{0};
  auto second = std::async(std::launch::async, [&] {
    MemoryBudget::Reservation r = budget.reserve(0);
    r.grow_to(700, {}, [&](std::size_t free) { free_when_waiting = free; });
    return r.bytes();
  });
  // The second cannot have its 700 while the first holds 600.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(free_when_waiting.load(), 400u);
  first.shrink_to(0);
  EXPECT_EQ(second.get(), 700u);
  EXPECT_EQ(budget.in_use(), 0u);  // given back when the reservation ended

  try {
    budget.reserve(1001);
    FAIL() << "a reservation over the whole budget was granted";
  } catch (const MemoryShortage& shortage) {
    EXPECT_STREQ(shortage.what(),
                 "File too long to measure in the available memory: needs 0.0 MB of the 0.0 MB set "
                 "aside for measuring");
  }
}

TEST(MemoryBudget, TryingToGrowTakesOnlyWhatIsFreeNowAndNeverWaits) {
  MemoryBudget budget(1000);
  auto other = budget.reserve(600);
  auto mine = budget.reserve(100);
  EXPECT_TRUE(mine.try_grow_to(400));
  EXPECT_FALSE(mine.try_grow_to(401));  // one byte more than is free
  EXPECT_FALSE(mine.try_grow_to(5000));  // more than the whole budget: no shortage thrown
  EXPECT_EQ(mine.bytes(), 400u);
  EXPECT_EQ(budget.in_use(), 1000u);
  other.shrink_to(0);
  mine.shrink_to(0);
  // Memory had by trying counts as held by one that can finish: another
  // holder that must wait for it waits instead of being refused.
  EXPECT_TRUE(mine.try_grow_to(900));
  auto waiting = std::async(std::launch::async, [&] {
    auto r = budget.reserve(100);
    r.grow_to(300);
    return r.bytes();
  });
  std::this_thread::sleep_for(100ms);
  mine.shrink_to(700);
  EXPECT_EQ(waiting.get(), 300u);
}

TEST(MemoryBudget, HoldersThatWouldAllWaitFailInsteadOfWaitingForEver) {
  MemoryBudget budget(1000);
  auto a = budget.reserve(500);
  auto waiting = std::async(std::launch::async, [&] {
    auto b = budget.reserve(400);
    b.grow_to(600);  // waits for a, which is not waiting
    return b.bytes();
  });
  std::this_thread::sleep_for(200ms);
  // a would now wait for b, which waits for a: a fails, and b goes on.
  EXPECT_THROW(a.grow_to(700), MemoryShortage);
  a.shrink_to(0);
  EXPECT_EQ(waiting.get(), 600u);
}

TEST(MemoryBudget, AStopEndsTheWait) {
  MemoryBudget budget(1000);
  auto held = budget.reserve(900);
  std::atomic<bool> gone{false};
  auto waiting = std::async(std::launch::async, [&] {
    budget.reserve(500, Interruption([&] { return gone.load(); }, "the client went away"));
  });
  std::this_thread::sleep_for(200ms);
  gone = true;
  try {
    waiting.get();
    FAIL() << "the wait went on";
  } catch (const OtherFailure& failure) {
    EXPECT_STREQ(failure.what(), "the client went away");
  }
  EXPECT_EQ(budget.in_use(), 900u);
}

TEST(MemoryBudget, AmountsAsTheSettingWritesThemAndAsMessagesShowThem) {
  EXPECT_EQ(memory_size_text(2600000000), "2.6 GB");
  EXPECT_EQ(memory_size_text(48000000), "48 MB");
  EXPECT_EQ(memory_size_text(512000), "0.5 MB");
  EXPECT_EQ(parse_byte_amount("123456"), 123456u);
  EXPECT_EQ(parse_byte_amount("800M"), 800000000u);
  EXPECT_EQ(parse_byte_amount("1.5G"), 1500000000u);
  EXPECT_EQ(parse_byte_amount("64k"), 64000u);
  for (const char* bad : {"", "M", "12X", "-5M", "0", "1e400"}) EXPECT_EQ(parse_byte_amount(bad), 0u) << bad;
}

TEST(MeasurementPlan, LeavesOutResamplingThenOversamplingAsTheBudgetShrinks) {
  // Ten minutes of stereo at 44.1 kHz, a prime frame count.
  const std::size_t frames = 26460011;
  const std::size_t file = frames * 4 + 44;
  const std::size_t full = measurement_working_bytes(frames, 2, 44100);
  const std::size_t block = frames * 2 * sizeof(float);

  MeasurementPlan plan = plan_measurement(frames, 2, 44100, file, full, true);
  EXPECT_TRUE(plan.resample && plan.oversample);
  EXPECT_EQ(plan.bytes, full);
  EXPECT_TRUE(plan.resampling_left_out.empty() && plan.oversampling_left_out.empty());

  plan = plan_measurement(frames, 2, 44100, file, full - 1, true);
  EXPECT_FALSE(plan.resample);
  EXPECT_TRUE(plan.oversample);
  EXPECT_LT(plan.bytes, full);
  EXPECT_TRUE(plan.oversampling_left_out.empty());
  EXPECT_EQ(plan.resampling_left_out, "needs " + memory_size_text(full) + " of the " + memory_size_text(full - 1) +
                                " set aside for measuring");

  plan = plan_measurement(frames, 2, 44100, file, block + block / 4, true);
  EXPECT_FALSE(plan.resample || plan.oversample);
  EXPECT_GT(plan.bytes, block);
  EXPECT_FALSE(plan.resampling_left_out.empty() || plan.oversampling_left_out.empty());

  // Without grids there is nothing to leave out.
  plan = plan_measurement(frames, 2, 44100, file, full, false);
  EXPECT_FALSE(plan.resample || plan.oversample);

  EXPECT_THROW(plan_measurement(frames, 2, 44100, file, block, true), MemoryShortage);
}

TEST(MeasurementPlan, RefusesResamplingOutOfProportionToTheFile) {
  struct Case {
    std::size_t frames;
    int rate;
    std::size_t file_bytes;
    bool refused;
  } cases[] = {
      {1000, 1, 2044, true},            // 2 KB at 1 Hz: 48 million frames
      {3000, 1, 6044, true},
      {100000, 10, 200044, true},       // 10 Hz
      {8000 * 600, 8000, 600000, false},  // ten minutes of 8 kbit/s speech at 8 kHz
      {10, 1, 64, false},               // tiny work, whatever the rate
      {48000 * 3600, 48000, 100000, false},  // an hour of silence, compressed well: no resampling
      {44100 * 3600, 44100, 100000, false},  // the same at 44.1 kHz: resampling adds little
  };
  for (const auto& c : cases) {
    if (c.refused) {
      try {
        plan_measurement(c.frames, 1, c.rate, c.file_bytes, std::size_t{1} << 40, true);
        ADD_FAILURE() << c.frames << " frames at " << c.rate << " Hz were not refused";
      } catch (const ValueFailure& failure) {
        EXPECT_NE(std::string(failure.what()).find("out of all proportion to its size"), std::string::npos)
            << failure.what();
      }
    } else {
      EXPECT_NO_THROW(plan_measurement(c.frames, 1, c.rate, c.file_bytes, std::size_t{1} << 40, true))
          << c.frames << " frames at " << c.rate << " Hz";
    }
  }
}

}  // namespace
}  // namespace tavrel::audio

namespace tavrel::audio {
namespace {

// Large arrays given back serve the next of about their size, cleared: the
// contract (memory that reads as zero) holds whether it is fresh or kept.
TEST(LargeMemory, AnArrayGivenBackServesTheNextReadingAsZero) {
  const std::size_t bytes = 4 * kHugePageBytes + 4096;
  auto* first = static_cast<unsigned char*>(allocate_large(bytes));
  std::memset(first, 0xA5, bytes);
  free_large(first, bytes);
  // A little smaller still takes it; what the last use left is gone.
  const std::size_t smaller = 3 * kHugePageBytes;
  auto* second = static_cast<unsigned char*>(allocate_large(smaller));
  EXPECT_EQ(second, first);
  EXPECT_TRUE(std::all_of(second, second + smaller, [](unsigned char b) { return b == 0; }));
  std::memset(second, 0x5A, smaller);
  // Much larger than anything kept: fresh, and zero too.
  const std::size_t larger = 3 * bytes;
  auto* third = static_cast<unsigned char*>(allocate_large(larger));
  EXPECT_TRUE(std::all_of(third, third + larger, [](unsigned char b) { return b == 0; }));
  free_large(third, larger);
  free_large(second, smaller);
  // Small arrays come from the heap, as before.
  void* small = allocate_large(1000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % 64, 0u);
  free_large(small, 1000);
}

TEST(LargeMemory, MemoryForeseenServesTheArrayOfTheSizeFinallyKnown) {
  // Pages taken ahead for about 6 huge pages; the array turns out to need
  // a little less, and finds them (aligned, zero, the rest given back).
  const std::size_t needed = 5 * kHugePageBytes + 100;
  unsigned char* foreseen = nullptr;
  {
    ForeseenMapping ahead(64 * kHugePageBytes);
    ahead.touch(6 * kHugePageBytes);
    EXPECT_EQ(ahead.touched(), 6 * kHugePageBytes);
    ahead.touch(1000 * kHugePageBytes);  // never past the range set aside
    EXPECT_EQ(ahead.touched(), 64 * kHugePageBytes);
    ahead.keep(needed);
  }
  foreseen = static_cast<unsigned char*>(allocate_large(needed));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(foreseen) % kHugePageBytes, 0u);
  EXPECT_TRUE(std::all_of(foreseen, foreseen + needed, [](unsigned char b) { return b == 0; }));
  free_large(foreseen, needed);

  // Stopped, a touch ends at once; what is not kept is given back, and an
  // array larger than the range set aside is never served from it.
  ForeseenMapping stopped(8 * kHugePageBytes);
  stopped.stop();
  stopped.touch(8 * kHugePageBytes);
  EXPECT_EQ(stopped.touched(), 0u);
  stopped.keep(9 * kHugePageBytes);
  auto* fresh = static_cast<unsigned char*>(allocate_large(9 * kHugePageBytes));
  EXPECT_TRUE(std::all_of(fresh, fresh + 9 * kHugePageBytes, [](unsigned char b) { return b == 0; }));
  free_large(fresh, 9 * kHugePageBytes);
}

}  // namespace
}  // namespace tavrel::audio
