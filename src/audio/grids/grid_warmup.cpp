/*
 * Raises a target size from the decoding thread while a second thread touches pages up to it.
 */
#include "audio/grids/grid_warmup.hpp"

namespace tavrel::audio {

// thread_ is declared last, so run() finds the other members built.
GridWarmup::GridWarmup(std::size_t most) : memory_(most), thread_([this] { run(); }) {}

GridWarmup::~GridWarmup() { end(); }

void GridWarmup::end() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  memory_.stop();
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void GridWarmup::expect(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (bytes <= wanted_) return;
    wanted_ = bytes;
  }
  wake_.notify_one();
}

void GridWarmup::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [&] { return ending_ || wanted_ > memory_.touched(); });
    if (ending_) return;
    const std::size_t wanted = wanted_;
    // Unlocked, so expect() need not wait out the page faults.
    hold.unlock();
    memory_.touch(wanted);
    hold.lock();
  }
}

void GridWarmup::finish(std::size_t bytes) {
  // The thread is joined first, as keep() unmaps and resets what touch() uses.
  end();
  memory_.keep(bytes);
}

}  // namespace tavrel::audio
