// Takes the pages of a measurement's grids from the system while the file
// is still decoding, on a thread of its own: a decoder that cannot say how
// many frames it will deliver (FFmpeg on a pipe) leaves the grids unmade
// until its last frame, and meanwhile a core is idle. When the grids are
// made, their memory is already there, and spreading writes to it at the
// speed of memory instead of at the speed of the system's page faults.
//
// Nothing is measured here and nothing can fail: at worst the pages are
// not ready, and the grids take fresh ones as before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "audio/large_memory.hpp"

namespace tavrel::audio {

class GridWarmup {
 public:
  // For at most `most` bytes of grids.
  explicit GridWarmup(std::size_t most);
  // Ends the thread; the pages not kept are given back.
  ~GridWarmup();
  GridWarmup(const GridWarmup&) = delete;
  GridWarmup& operator=(const GridWarmup&) = delete;

  // The grids for the frames decoded so far: `bytes`. The thread takes the
  // pages up to that many. Cheap; from the decoding thread.
  void expect(std::size_t bytes);
  // Ends the thread and leaves the pages for grids of `bytes` (the frames'
  // final count known) where the grids' allocation finds them.
  void finish(std::size_t bytes);

 private:
  void run();
  // Stops the thread and waits for it.
  void end();

  ForeseenMapping memory_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::size_t wanted_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace tavrel::audio
