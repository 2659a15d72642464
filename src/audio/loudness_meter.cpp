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
using LibraryState = std::unique_ptr<ebur128_state, StateDestroyer>;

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

struct LoudnessMeter::Measurement::State {
  LibraryState lib;
};

LoudnessMeter::Measurement::Measurement(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoudnessMeter::Measurement::~Measurement() = default;
LoudnessMeter::Measurement::Measurement(Measurement&&) noexcept = default;
LoudnessMeter::Measurement& LoudnessMeter::Measurement::operator=(Measurement&&) noexcept = default;

void LoudnessMeter::Measurement::add(const float* frames, std::size_t count) {
  const unsigned channels = state_->lib->channels;
  for (std::size_t frame = 0; frame < count; frame += kChunkFrames) {
    const std::size_t n = std::min(kChunkFrames, count - frame);
    check(ebur128_add_frames_float(state_->lib.get(), frames + frame * channels, n));
  }
}

double LoudnessMeter::Measurement::integrated_loudness() const {
  double loudness = 0;
  check(ebur128_loudness_global(state_->lib.get(), &loudness));
  return loudness;
}

LoudnessMeter::Measurement LoudnessMeter::start(int channels) const {
  if (channels < 1 || channels > kMaxChannels) {
    throw ValueFailure("Cannot measure loudness of " + std::to_string(channels) +
                       " channels: the meter weights 1 to 6 channels (up to L R C LFE Ls Rs)");
  }
  auto state = std::make_unique<Measurement::State>();
  state->lib.reset(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sample_rate_),
                                EBUR128_MODE_I));
  if (!state->lib) throw OtherFailure("could not create the loudness meter");
  for (int channel = 0; channel < channels; ++channel) {
    check(ebur128_set_channel(state->lib.get(), static_cast<unsigned>(channel), kLayouts[channels][channel]));
  }
  return Measurement(std::move(state));
}

double LoudnessMeter::integrated_loudness(const AudioBlock& block) const {
  Measurement measurement = start(block.channels);
  measurement.add(block.samples.data(), block.frames);
  return measurement.integrated_loudness();
}

void check_loudness_meter_usable() {
  LibraryState state(ebur128_init(2, 48000, EBUR128_MODE_I));
  if (!state) throw OtherFailure("libebur128 cannot make a loudness meter");
}

}  // namespace tavrel::audio
