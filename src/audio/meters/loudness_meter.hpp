// The loudness meter: ITU-R BS.1770 gated integrated loudness. Each channel
// is K-weighted (a high shelf, then a high pass, as two biquads designed for
// the meter's rate from the standard's analog prototype, equal to the
// standard's coefficients at 48 kHz); mean squares are taken over gating
// blocks of 400 ms that start every 100 ms; blocks below -70 LUFS are left
// out, then blocks more than 10 LU below the level of the rest.
//
// From the same K-weighted data, in the same pass, the meter also gives the
// figures of EBU Tech 3341 and 3342 (LoudnessProfile): the loudest 400 ms
// and 3 s windows, the loudness range, and the short-term loudness over
// time. It keeps one number per 100 ms of audio for them (under 1 MB for
// three hours), never the samples.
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
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_block.hpp"

namespace tavrel::audio {

// What the meter makes of a whole programme. Every window is measured in
// the meter's 100 ms steps; a tail shorter than 100 ms is left out, as it
// is from the gating blocks of the integrated loudness. "None" always means
// that there is nothing to measure: the window does not fit in the audio,
// or its loudness is below the absolute gate of -70 LUFS; so no optional
// figure is ever -infinity.
struct LoudnessProfile {
  // As integrated_loudness(): -infinity when nothing passes the gates.
  double integrated;
  // EBU Tech 3342, in LU: the short-term loudness (3 s windows) at every
  // 100 ms step, those below -70 LUFS left out, then those more than 20 LU
  // below the power mean of the rest; the 95th percentile of what remains
  // minus its 10th. A percentile p of m sorted values is the value at rank
  // round((m - 1) p), as libebur128 takes it. libebur128 takes a window
  // every second, not every 100 ms: on programme that holds its levels or
  // moves slowly the two agree within 0.1 LU; on lively programme they
  // differ by about 0.1 LU, more on files of a minute or less, where its
  // few windows make coarse percentiles. None when no window passes the
  // absolute gate (shorter than 3 s, or silence); libebur128 says 0 then.
  std::optional<double> loudness_range;
  // EBU Tech 3341, in LUFS: the loudest 400 ms window (the gating blocks,
  // every 100 ms) and the loudest 3 s window (every 100 ms). None when the
  // audio is shorter than the window.
  std::optional<double> max_momentary;
  std::optional<double> max_short_term;
  // The short-term loudness over time, for drawing: value i is the
  // loudness of the 3 s window that ends at (i + 1) * short_term_step
  // seconds, the last one at the end of the audio (in whole 100 ms), so
  // that there are ceil(duration / step) values: none for less than 100 ms
  // of audio, 11 for 10.5 s. The step is 1 s up to 3,000 s of audio,
  // then the fewest whole seconds that keep to 3,000 values (4 s for three
  // hours). Windows that would start before the audio are the part that
  // there is (the value at 1 s is that of the first second), so a steady
  // programme reads steady from its first value. None below -70 LUFS.
  double short_term_step = 1.0;  // seconds
  std::vector<std::optional<double>> short_term;  // LUFS
  // The mean square of every gating block that passed the absolute gate, in
  // order: what `integrated` was gated from, kept so that several programmes
  // (an album's tracks) can be gated together (gated_loudness()).
  std::vector<double> gating_blocks;
};

// The integrated loudness of several programmes taken as one: the gating
// blocks of all of them (each list a LoudnessProfile's gating_blocks) gated
// together, as BS.1770 gates the blocks of one programme. No block spans two
// programmes. -infinity when no block passes the gates.
double gated_loudness(std::span<const std::span<const double>> block_lists);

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

  // The whole block's profile (its `integrated` as integrated_loudness's),
  // in one pass that costs hardly more. Throws as integrated_loudness does.
  LoudnessProfile loudness_profile(const AudioBlock& block) const;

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
    // The profile of all frames added so far; adding may go on after it.
    LoudnessProfile profile() const;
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
