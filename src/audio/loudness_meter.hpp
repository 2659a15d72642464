// The loudness meter: ITU-R BS.1770 gated integrated loudness. Each channel
// is K-weighted (a high shelf, then a high pass, as two biquads designed for
// the meter's rate from the standard's analog prototype, equal to the
// standard's coefficients at 48 kHz); mean squares are taken over gating
// blocks of 400 ms that start every 100 ms; blocks below -70 LUFS are left
// out, then blocks more than 10 LU below the level of the rest.
//
// Channels are assigned to their roles by position, as the usual WAVE and
// FFmpeg orders deliver them:
//   1 channel: mono (weight 1.0)       2: L R
//   3: L R C                           4: L R Ls Rs
//   5: L R C Ls Rs                     6: L R C LFE Ls Rs (LFE not counted)
// L, R and C weigh 1.0, Ls and Rs 1.41. Blocks of more than six channels are
// refused: their layout is unknown, and silently leaving channels out would
// give a wrong figure.
//
// The filters run in double precision, several channels side by side, at a
// few nanoseconds a frame: the meter keeps pace with the resampler that
// feeds it. libebur128, the reference implementation, is the tests' oracle
// (tests/audio/loudness_meter_test.cpp).
//
// A meter is cheap; make one per measurement. It holds no state between
// calls, so one meter may also be used from several threads at once; each
// Measurement belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>

#include "audio/audio_block.hpp"

namespace tavrel::audio {

class LoudnessMeter {
 public:
  // A meter for blocks sampled at `sample_rate` Hz. Throws ValueFailure for
  // a rate the meter cannot filter (below 16 Hz or above 2822400 Hz).
  explicit LoudnessMeter(int sample_rate);

  // The integrated loudness in LUFS of the whole block, which is left
  // unchanged. A block in which nothing passes the absolute gate (silence,
  // or shorter than one gating block) gives -infinity. Throws ValueFailure
  // for more than six channels or none, std::bad_alloc when out of memory.
  double integrated_loudness(const AudioBlock& block) const;

  // The same measurement fed piece by piece, for a block that is never held
  // whole. Not for several threads at once.
  class Measurement {
   public:
    ~Measurement();
    Measurement(Measurement&&) noexcept;
    Measurement& operator=(Measurement&&) noexcept;
    // `count` frames of the measured number of channels, interleaved.
    void add(const float* frames, std::size_t count);
    // The integrated loudness of all frames added so far.
    double integrated_loudness() const;
    struct State;

   private:
    friend class LoudnessMeter;
    explicit Measurement(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  // Throws as integrated_loudness does for `channels`.
  Measurement start(int channels) const;

  // The most channels the meter weights.
  static constexpr int kMaxChannels = 6;

 private:
  int sample_rate_;
};

// Kept for the module's start-up checks; the meter needs nothing outside.
void check_loudness_meter_usable();

}  // namespace tavrel::audio
