// The true peak after ITU-R BS.1770 Annex 2: the loudest channel (the one
// with the largest absolute sample) oversampled fourfold by the Fourier
// resampler, its largest absolute value in dBTP. Levels above 0 dBTP are
// kept. Without the resampler, or when oversampling fails, the sample peak
// stands in.
//
// Every operation uses only its arguments: safe from several threads at
// once on separate blocks. Nothing here prints: what a failure leaves for
// the console is added to the caller's ConsoleNotes, in order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_block.hpp"
#include "audio/grids/fourier_resampler.hpp"

namespace tavrel::audio {

inline constexpr int kOversampleFactor = 4;

// How a true peak was found: oversampled between the samples, or the sample
// peak standing in (no resampler, a failure, or too little memory).
enum class PeakKind { oversampled, sample };
// "oversampled" or "sample", as answers name it.
inline const char* peak_kind_name(PeakKind kind) { return kind == PeakKind::oversampled ? "oversampled" : "sample"; }

// A true peak in dBTP (none for silence, NaN or infinity) and how it was
// found.
struct TruePeak {
  std::optional<double> level;
  PeakKind kind = PeakKind::sample;
};

// The largest absolute sample of each channel, NaN for a channel holding
// NaN. Throws ValueFailure for a block without frames or channels, or with
// fewer samples than its frames need.
std::vector<float> channel_peaks(const AudioBlock& block);

// The channel whose peak is the largest, a NaN peak counting as larger than
// any number; the lowest index among equals.
int loudest_channel(std::span<const float> peaks);

// The console lines a true peak leaves, in order, for the caller to print
// where it reports: which step failed, and what was taken instead.
using ConsoleNotes = std::vector<std::string>;

// The level of a linear peak in dBTP: none for 0, NaN or an infinite level.
std::optional<double> true_peak_level(double peak);

// The true peak of `block` at its own rate. Never throws but to end on
// `stop` (Interrupted): an oversampling failure notes "Oversampling error:
// {reason}" and takes the sample peak; any other failure notes "Error
// calculating true peak: {reason}" and gives none. With `consume`, the block's memory is given back to the
// system while the loudest channel is spread onto its grid, and its samples
// are lost: for a caller that drops the block next.
TruePeak true_peak_of_block(const AudioBlock& block, bool consume, ConsoleNotes& notes,
                            const Interruption& stop = {});

// The sample peak of `block` in dBTP, for a measurement that cannot afford
// to oversample. Never throws: a failure notes "Error calculating true
// peak: {reason}" and gives none.
std::optional<double> sample_peak_of_block(const AudioBlock& block, ConsoleNotes& notes);

// The sample peak of each output channel of a resampling, gathered from the
// pieces its output stream hands on (GridResampling::stream_output): the
// largest absolute value, NaN for a channel that held NaN anywhere, and the
// first output frame that holds it.
class StreamPeaks {
 public:
  explicit StreamPeaks(int channels);
  // Takes the next piece: its interleaved samples and its peaks, one per
  // channel.
  void add(const float* samples, std::size_t frames, const float* piece_peaks);
  // The peaks so far, one per channel.
  std::vector<float> peaks() const;
  // The output frame of channel `channel`'s peak; none when it is 0 or NaN.
  std::optional<double> where(int channel) const;

 private:
  std::vector<float> peaks_;
  std::vector<char> nan_;
  std::vector<std::size_t> where_;
  std::size_t seen_ = 0;
};

// The true peak of every channel, in channel order, for an analysis that
// reports each one, and the true peak itself (the loudest channel's, exactly
// as true_peak_of_block and true_peak_of_resampling give it): at the block's
// own rate (the loudest channel alone as true_peak_of_block takes it, the
// others two to a grid, one grid at a time, so no more memory than
// true_peak_of_block needs; the block is kept), or from a resampling's grids
// with its output's sample peaks. None for a silent channel or one holding
// NaN. Never throws: a failure is noted as true_peak_of_block's are, and
// channels that could not be oversampled take their sample peak.
//
// `position` is where the highest of the channels' true peaks lies, in
// frames at the measured rate (the block's own, or the resampling's output):
// a whole frame for a peak on a sample, a quarter-frame step for one between
// samples, beyond the last frame for one between the last sample and the
// first (the block being taken as periodic). None when no channel has a
// level; "Error locating true peak: {reason}" when it cannot be found.
// An interruption (of `stop`, or of the resampling's own) is passed on.
// `wraps` says that position lies between the last frame and the first.
struct ChannelTruePeaks {
  std::vector<std::optional<double>> levels;
  std::optional<double> true_peak;
  PeakKind kind = PeakKind::sample;  // how true_peak was found
  std::optional<double> position;
  bool wraps = false;
};
ChannelTruePeaks channel_true_peaks_of_block(const AudioBlock& block, ConsoleNotes& notes,
                                             const Interruption& stop = {});
ChannelTruePeaks channel_true_peaks_of_resampling(const GridResampling& resampling, const StreamPeaks& peaks,
                                                  ConsoleNotes& notes);

// The true peak of a block resampled by `resampling`, whose output channels
// had the sample peaks `output_peaks`: the loudest output channel's peak
// between its samples from the resampling's own grid, so the resampled
// block is never oversampled anew. Never throws, as true_peak_of_block.
TruePeak true_peak_of_resampling(const GridResampling& resampling, std::span<const float> output_peaks,
                                 ConsoleNotes& notes);

}  // namespace tavrel::audio
