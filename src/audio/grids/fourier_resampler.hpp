// The Fourier-method resampler: the M input samples are one period of a
// periodic signal; the output is the N-sample signal with the same spectrum,
// truncated or zero-padded, scaled by 1/M so that amplitudes are kept. When
// min(M, N) is even, its Nyquist component is split evenly between the
// positive and the negative frequency when lengthening and gathered into the
// output's highest bin when shortening; equal lengths give the input.
//
// Any M >= 1 and N >= 1, through one route for every length: the samples
// are spread onto a complex grid of smooth length G >= 2 min(M, N) with a
// compact kernel, the grid is transformed, its band divided by the kernel's
// transform and transformed back, and the result interpolated with the same
// kernel at the output positions (grid_kernel.hpp, smooth_grid.hpp,
// grid_loops.hpp). Two channels travel as the real and imaginary parts of
// one complex grid; a lone channel has a real grid of half the memory. The
// cost depends on the lengths alone, never on their factors, and the result
// agrees with the definition to about 1e-6 of the signal's scale (single
// precision).
//
// Failures: ValueFailure for an empty signal or a target of 0 samples;
// OtherFailure when FFTW cannot plan; std::bad_alloc when memory runs out
// (also for sizes no memory could hold). Calls on separate data may run at
// once; each spreads its own work over the cores (worker_pool.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/interruption.hpp"

namespace tavrel::audio {

// False when the build lacks the resampler (TAVREL_RESAMPLER=OFF), or a test
// says so (test_seams.hpp). Callers then go on without it.
bool resampler_available();

// `input` resampled to exactly `n` samples; n == input.size() gives the
// input itself.
std::vector<float> fourier_resample(std::span<const float> input, std::size_t n);

// The largest absolute value of fourier_resample(input, factor * M), NaN when
// the input holds NaN or infinity (as every value then is). The phases
// between the input samples are interpolated from the grid; the input
// samples stand for the phase on them. ValueFailure for factor < 1.
double oversampled_peak(std::span<const float> input, int factor);

// A block of `frames` x `stride` interleaved samples, some of whose channels
// are resampled to `n` frames on smooth grids, with what the true peak
// needs: each resampled channel's peak between its output samples. The
// block is read while spreading only; the output is produced afterwards,
// piece by piece, so the whole resampled block is never held.
//
// A channel that holds NaN or infinity is not put on a grid: its output and
// its peaks are NaN, as the definition makes them, and it cannot spoil the
// channel it would have shared a grid with.
//
// One thread uses an object at a time.
class GridResampling {
 public:
  // Checks the lengths, finds the channels holding NaN or infinity,
  // allocates every grid and plans every transform: after the constructor
  // nothing can fail but for `stop`. `channels` lists the block's channels
  // to resample, in output order. Throws ValueFailure, OtherFailure or
  // std::bad_alloc.
  //
  // `stop` is asked, on the constructing thread, in every step that follows
  // (spreading, transforms, interpolation, the peaks between samples) at
  // least every few milliseconds of work; when it asks to stop, the step
  // throws Interrupted and the object is of no further use.
  GridResampling(std::span<const float> samples, std::size_t frames, int stride, std::vector<int> channels,
                 std::size_t n, Interruption stop = {});
  // The same for a block that arrives piece by piece, `frames` frames in
  // all (known up front): spread_piece takes its pieces in order, then
  // spread_and_filter filters. Every channel goes on a grid, two to a grid;
  // one found to hold NaN or infinity spreads zeros instead, so that it
  // cannot spoil its partner, and its output and peaks are NaN.
  GridResampling(std::size_t frames, int stride, std::vector<int> channels, std::size_t n, Interruption stop = {});
  ~GridResampling();
  GridResampling(const GridResampling&) = delete;
  GridResampling& operator=(const GridResampling&) = delete;

  // The working memory the constructor allocates, in bytes, for `channels`
  // channels of `frames` frames resampled to `n`.
  static std::size_t working_bytes(std::size_t frames, int channels, std::size_t n);
  // The largest of those arrays: the first grid's cells, in bytes (a real
  // grid for one channel, a complex one for more).
  static std::size_t grid_bytes(std::size_t frames, int channels, std::size_t n);
  // The memory stream_output holds for pieces of `piece` frames.
  static std::size_t stream_bytes(std::size_t piece, int channels);

  // Spreads the block given to the constructor (it must still be there) and
  // filters the grids; the block is not read afterwards. With `discard`,
  // the block's memory is given back to the system as it is consumed (its
  // contents are lost: only for a block the caller drops next), so that the
  // grids grow while the block shrinks. Runs on several cores.
  void spread_and_filter(bool discard);

  // Spreads the next `frames` frames of a block that arrives piece by piece
  // (`samples`: frames x stride, interleaved); values that are NaN or
  // infinite are set to 0 in `samples` and their channel marked. Runs on
  // several cores. ValueFailure when the pieces overrun the frames declared.
  void spread_piece(float* samples, std::size_t frames);
  // How many frames the pieces have brought so far.
  std::size_t frames_spread() const;

  std::size_t frames() const;   // n
  int channels() const;         // how many channels are resampled

  // The output, frames [begin, end) of every resampled channel, interleaved
  // into `out`. Safe from several threads at once after spread_and_filter.
  void output(std::size_t begin, std::size_t end, float* out) const;

  // Hands the whole output to `consume` in order, one piece at a time (on
  // any of the cores at work, so `consume` must not ask an interruption of
  // its own: the resampling's is asked between the pieces), in
  // pieces of at most `piece` frames (interleaved, with the largest absolute
  // value of each channel in the piece, NaN when a value is NaN); the next
  // pieces are made on other cores meanwhile. An exception from `consume`
  // stops the stream and is rethrown. With an `oversampling` factor above 1
  // and at most two channels on grids, the peaks between the samples are
  // found in the same pass, while `consume` runs, and kept for
  // peak_between_samples.
  using Consumer = std::function<void(const float* samples, std::size_t frames, const float* peaks)>;
  void stream_output(std::size_t piece, const Consumer& consume, int oversampling = 1);

  // The largest absolute value of resampled channel `index` (an index into
  // `channels`) oversampled `factor` times, at the points between its
  // output samples: fourier_resample(output channel, factor * n) at the
  // indices not divisible by factor. NaN for a channel holding NaN or
  // infinity. 0 when factor is 1. Runs on several cores.
  double peak_between_samples(int index, int factor) const;

  // Where peak_between_samples(index, factor) lies, in output samples (a
  // fraction with denominator `factor`, past n - 1 for a point between the
  // last output sample and the first); the first such point when several
  // share the value. None when that peak is 0 or NaN. Scans only the range
  // of output samples that holds the peak, found when the peak was.
  std::optional<double> where_between_samples(int index, int factor) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::audio
