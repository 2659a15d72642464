// Decoded audio: frames x channels of 32-bit floats, integer full scale at
// 1.0, stored frame by frame (interleaved), with the rate it was sampled at.
#pragma once

#include <cstddef>
#include <vector>

#include "audio/large_memory.hpp"

namespace tavrel::audio {

struct AudioBlock {
  SampleVector samples;        // frames * channels values, frame by frame
  std::size_t frames = 0;      // may be 0
  int channels = 0;            // at least 1 for a decoded file
  int sample_rate = 0;         // Hz

  float at(std::size_t frame, int channel) const {
    return samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
  }
};

}  // namespace tavrel::audio
