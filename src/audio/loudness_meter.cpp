#include "audio/loudness_meter.hpp"

#include <ebur128.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

constexpr int kMinRate = 16;
constexpr int kMaxRate = 2822400;

struct StateDestroyer {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};
using State = std::unique_ptr<ebur128_state, StateDestroyer>;

// The channel roles by position for each channel count (index = count).
constexpr int kLayouts[LoudnessMeter::kMaxChannels + 1][LoudnessMeter::kMaxChannels] = {
    {},
    {EBUR128_LEFT},
    {EBUR128_LEFT, EBUR128_RIGHT},
    {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER},
    {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
    {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
    {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
     EBUR128_RIGHT_SURROUND},
};

// Frames handed to the library per call.
constexpr std::size_t kChunkFrames = 1 << 16;

void check(int error) {
  if (error == EBUR128_SUCCESS) return;
  if (error == EBUR128_ERROR_NOMEM) throw std::bad_alloc();
  throw OtherFailure("loudness meter failed (libebur128 error " + std::to_string(error) + ")");
}

}  // namespace

LoudnessMeter::LoudnessMeter(int sample_rate) : sample_rate_(sample_rate) {
  if (sample_rate < kMinRate || sample_rate > kMaxRate) {
    throw ValueFailure("Cannot measure loudness at " + std::to_string(sample_rate) +
                       " Hz: the meter works from " + std::to_string(kMinRate) + " to " +
                       std::to_string(kMaxRate) + " Hz");
  }
}

double LoudnessMeter::integrated_loudness(const AudioBlock& block) const {
  if (block.channels < 1 || block.channels > kMaxChannels) {
    throw ValueFailure("Cannot measure loudness of " + std::to_string(block.channels) +
                       " channels: the meter weights 1 to 6 channels (up to L R C LFE Ls Rs)");
  }
  State state(ebur128_init(static_cast<unsigned>(block.channels),
                           static_cast<unsigned long>(sample_rate_), EBUR128_MODE_I));
  if (!state) throw OtherFailure("could not create the loudness meter");
  for (int channel = 0; channel < block.channels; ++channel) {
    check(ebur128_set_channel(state.get(), static_cast<unsigned>(channel),
                              kLayouts[block.channels][channel]));
  }
  const auto channels = static_cast<std::size_t>(block.channels);
  for (std::size_t frame = 0; frame < block.frames; frame += kChunkFrames) {
    std::size_t count = std::min(kChunkFrames, block.frames - frame);
    check(ebur128_add_frames_float(state.get(), block.samples.data() + frame * channels, count));
  }
  double loudness = 0;
  check(ebur128_loudness_global(state.get(), &loudness));
  return loudness;
}

void check_loudness_meter_usable() {
  State state(ebur128_init(2, 48000, EBUR128_MODE_I));
  if (!state) throw OtherFailure("libebur128 cannot make a loudness meter");
}

}  // namespace tavrel::audio
