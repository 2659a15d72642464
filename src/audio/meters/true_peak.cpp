/*
 * Finds true peaks from each channel's largest absolute sample and, where the resampler can be
 * used, the peak a GridResampling finds between samples, keeping the larger. The entry points
 * start from a whole block or from an existing resampling whose output peaks are known, for
 * instance gathered piece by piece in a StreamPeaks. Those that oversample share true_peak(),
 * which chooses between the two peaks and converts to decibels. Functions that take notes record a
 * failure there and return what is left, while Interrupted is rethrown.
 */
#include "audio/meters/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

// The larger of the peak on the samples and the peak between them, NaN when
// either is.
double combined(double on_samples, double between) {
  // std::max would lose a NaN in its second argument: max(0.5, NaN) gives 0.5.
  if (std::isnan(on_samples) || std::isnan(between)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(on_samples, between);
}

// Calls `oversample` at most once, and not at all without a resampler. If it throws, the result
// rests on `sample_peak` alone, with a note.
template <class Oversample>
TruePeak true_peak(double sample_peak, Oversample oversample, ConsoleNotes& notes) {
  double peak = sample_peak;
  PeakKind kind = PeakKind::sample;
  if (resampler_available()) {
    try {
      peak = combined(sample_peak, oversample());
      // Set only after oversample() has returned, so a failure leaves the kind at sample.
      kind = PeakKind::oversampled;
    } catch (const Interrupted&) {
      // An interruption has to end the measurement, so it must not be caught below and turned into
      // a sample peak.
      throw;
    } catch (...) {
      notes.push_back("Oversampling error: " + describe_current_failure().message);
      peak = sample_peak;
    }
  }
  return {true_peak_level(peak), kind};
}

// Whether a position in frames lies between the last of `frames` frames and
// the first.
bool wraps_around(const std::optional<double>& position, std::size_t frames) {
  // With 100 frames the last is at 99: position 99.5 wraps around, 99.0 does not.
  return position && *position > static_cast<double>(frames) - 1.0;
}

}  // namespace

// The largest absolute sample of each channel, NaN for a channel that holds any NaN. Throws
// ValueFailure for a block without frames or channels, or with fewer samples than it claims.
std::vector<float> channel_peaks(const AudioBlock& block) {
  // Dividing avoids the overflow that frames * channels could have. With 2 channels and 10
  // samples, 5 frames pass and 6 are refused.
  if (block.frames == 0 || block.channels < 1 ||
      block.samples.size() / static_cast<std::size_t>(block.channels) < block.frames) {
    throw ValueFailure("the block holds no samples or is malformed");
  }
  const auto channels = static_cast<std::size_t>(block.channels);
  std::vector<float> peaks(channels, 0.0f);
  std::vector<char> nan(channels, 0);
  const float* v = block.samples.data();
  for (std::size_t i = 0; i < block.frames * channels; i += channels) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float a = std::fabs(v[i + c]);
      // Only NaN differs from itself. It is flagged apart because the comparison below is false
      // for NaN and would silently skip it.
      nan[c] |= a != a;
      peaks[c] = a > peaks[c] ? a : peaks[c];
    }
  }
  for (std::size_t c = 0; c < channels; ++c) {
    if (nan[c]) peaks[c] = std::numeric_limits<float>::quiet_NaN();
  }
  return peaks;
}

// The index of the largest peak, the lowest index on a tie. A NaN counts as larger than any
// number, so a damaged channel is reported rather than hidden. Gives 0 for an empty span, so
// callers must check for that before indexing.
int loudest_channel(std::span<const float> peaks) {
  std::size_t loudest = 0;
  for (std::size_t c = 1; c < peaks.size(); ++c) {
    // The first NaN found stays the answer.
    if (std::isnan(peaks[loudest])) break;
    if (std::isnan(peaks[c]) || peaks[c] > peaks[loudest]) loudest = c;
  }
  return static_cast<int>(loudest);
}

// The level in decibels relative to an amplitude of 1.0: 1.0 gives 0 dB, 0.5 about -6.02 dB.
std::optional<double> true_peak_level(double peak) {
  // Written as a negation so that NaN, like zero, gives none.
  if (!(peak > 0.0)) return std::nullopt;
  const double level = 20.0 * std::log10(peak);
  // An infinite peak has an infinite logarithm and gives none too.
  if (!std::isfinite(level)) return std::nullopt;
  return level;
}

// Oversamples only the channel with the largest sample, so a higher peak between the samples of
// another channel is not seen here; channel_true_peaks_of_block() looks at every channel.
TruePeak true_peak_of_block(const AudioBlock& block, bool consume, ConsoleNotes& notes, const Interruption& stop) {
  try {
    const std::vector<float> peaks = channel_peaks(block);
    const int loudest = loudest_channel(peaks);
    return true_peak(peaks[static_cast<std::size_t>(loudest)], [&] {
      // Built inside the lambda, so no grid is made when true_peak() finds no resampler.
      GridResampling oversampling(block.samples, block.frames, block.channels, {loudest}, block.frames, stop);
      oversampling.spread_and_filter(consume);
      return oversampling.peak_between_samples(0, kOversampleFactor);
    }, notes);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    notes.push_back("Error calculating true peak: " + describe_current_failure().message);
    return {};
  }
}

std::optional<double> sample_peak_of_block(const AudioBlock& block, ConsoleNotes& notes) {
  try {
    const std::vector<float> peaks = channel_peaks(block);
    return true_peak_level(peaks[static_cast<std::size_t>(loudest_channel(peaks))]);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    notes.push_back("Error calculating true peak: " + describe_current_failure().message);
    return std::nullopt;
  }
}

namespace {

// Where channel `channel` of `block` has its largest absolute sample, the
// first such frame.
double where_in_block(const AudioBlock& block, int channel) {
  const auto channels = static_cast<std::size_t>(block.channels);
  const float* v = block.samples.data() + channel;
  std::size_t best = 0;
  // Below any absolute value, so the first number is always taken; NaN never compares larger and
  // is passed over.
  float largest = -1.0f;
  for (std::size_t i = 0; i < block.frames; ++i) {
    const float a = std::fabs(v[i * channels]);
    if (a > largest) {
      largest = a;
      best = i;
    }
  }
  return static_cast<double>(best);
}

// Where the highest of `levels` lies, from each channel's position.
std::optional<double> highest_position(const std::vector<std::optional<double>>& levels,
                                       const std::vector<std::optional<double>>& positions) {
  std::optional<std::size_t> highest;
  for (std::size_t c = 0; c < levels.size(); ++c) {
    // Channels without a level are skipped, and the first channel wins a tie.
    if (levels[c] && (!highest || *levels[c] > *levels[*highest])) highest = c;
  }
  return highest ? positions[*highest] : std::nullopt;
}

// A channel's true peak with where it lies: on a sample (`on_sample`, given
// lazily) unless the oversampled peak between samples is larger.
struct LocatedPeak {
  TruePeak peak;
  std::optional<double> position;
};
// Runs true_peak() and notes on the way which of the two peaks won, so that only the winner's
// position is looked up.
template <class Between, class OnSample, class WhereBetween>
LocatedPeak located_true_peak(double sample_peak, Between between, OnSample on_sample, WhereBetween where_between,
                              ConsoleNotes& notes) {
  bool between_wins = false;
  const TruePeak found = true_peak(sample_peak, [&] {
    const double peak = between();
    // Stays false when between() throws or is not called, which matches the sample peak
    // true_peak() falls back to. On a tie the sample wins.
    between_wins = peak > sample_peak;
    return peak;
  }, notes);
  if (!found.level) return {found, std::nullopt};
  try {
    // where_between() is reached only after between() has returned, so it may use what between()
    // built.
    return {found, between_wins ? where_between() : on_sample()};
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    // The level stands without its position.
    notes.push_back("Error locating true peak: " + describe_current_failure().message);
    return {found, std::nullopt};
  }
}

}  // namespace

// Measures every channel from the block. The vectors are indexed by channel, whatever order the
// grids are worked through.
ChannelTruePeaks channel_true_peaks_of_block(const AudioBlock& block, ConsoleNotes& notes, const Interruption& stop) {
  std::vector<std::optional<double>> levels, positions;
  std::vector<PeakKind> kinds;
  int loudest = 0;
  try {
    const std::vector<float> peaks = channel_peaks(block);
    loudest = loudest_channel(peaks);
    levels.assign(peaks.size(), std::nullopt);
    positions.assign(peaks.size(), std::nullopt);
    kinds.assign(peaks.size(), PeakKind::sample);
    // The loudest channel alone, exactly as true_peak_of_block takes it; the
    // others two to a grid (its real and imaginary parts), so that a pair
    // costs what one channel does.
    std::vector<std::vector<int>> grids = {{loudest}};
    for (int c = 0; c < block.channels; ++c) {
      if (c == loudest) continue;
      // The first grid stays with the loudest channel alone. With six channels and channel 2
      // loudest, the grids are {2}, {0, 1}, {3, 4}, {5}.
      if (grids.size() == 1 || grids.back().size() == 2) grids.push_back({});
      grids.back().push_back(c);
    }
    for (const auto& channels : grids) {
      std::unique_ptr<GridResampling> oversampling;
      for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto c = static_cast<std::size_t>(channels[i]);
        const int index = static_cast<int>(i);
        const LocatedPeak found = located_true_peak(
            peaks[c],
            [&] {
              // Made when the first channel of the grid asks for it and used again by the second,
              // whose `index` picks its part of the grid.
              if (!oversampling) {
                oversampling = std::make_unique<GridResampling>(block.samples, block.frames, block.channels,
                                                                channels, block.frames, stop);
                oversampling->spread_and_filter(false);
              }
              return oversampling->peak_between_samples(index, kOversampleFactor);
            },
            [&]() -> std::optional<double> { return where_in_block(block, channels[i]); },
            [&] { return oversampling->where_between_samples(index, kOversampleFactor); }, notes);
        levels[c] = found.peak.level;
        kinds[c] = found.peak.kind;
        positions[c] = found.position;
      }
    }
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    notes.push_back("Error calculating true peak: " + describe_current_failure().message);
    // Drops the channels already measured as well, so that all three vectors keep one entry per
    // channel. A negative channel count becomes zero and leads to the empty result below.
    levels.assign(static_cast<std::size_t>(std::max(block.channels, 0)), std::nullopt);
    positions.assign(levels.size(), std::nullopt);
    kinds.assign(levels.size(), PeakKind::sample);
  }
  if (levels.empty()) return {};
  const auto l = static_cast<std::size_t>(loudest);
  const std::optional<double> position = highest_position(levels, positions);
  // The single level and kind are those of the channel with the largest sample, while the position
  // is that of the highest level, which may belong to another channel.
  return {levels, levels[l], kinds[l], position, wraps_around(position, block.frames)};
}

// The same figures from a resampling already done, with nothing oversampled anew. Channel c of
// `stream` must be channel c of `resampling`, since one index serves both.
ChannelTruePeaks channel_true_peaks_of_resampling(const GridResampling& resampling, const StreamPeaks& stream,
                                                  ConsoleNotes& notes) {
  const std::vector<float> output_peaks = stream.peaks();
  std::vector<std::optional<double>> levels, positions;
  std::vector<PeakKind> kinds;
  try {
    for (std::size_t c = 0; c < output_peaks.size(); ++c) {
      const int index = static_cast<int>(c);
      const LocatedPeak found = located_true_peak(
          output_peaks[c], [&] { return resampling.peak_between_samples(index, kOversampleFactor); },
          [&] { return stream.where(index); },
          [&] { return resampling.where_between_samples(index, kOversampleFactor); }, notes);
      levels.push_back(found.peak.level);
      kinds.push_back(found.peak.kind);
      positions.push_back(found.position);
    }
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    notes.push_back("Error calculating true peak: " + describe_current_failure().message);
    // Some channels may have been appended before the failure; assign() replaces them with one
    // empty entry for each channel.
    levels.assign(output_peaks.size(), std::nullopt);
    positions.assign(output_peaks.size(), std::nullopt);
    kinds.assign(output_peaks.size(), PeakKind::sample);
  }
  if (levels.empty()) return {};
  const auto loudest = static_cast<std::size_t>(loudest_channel(output_peaks));
  const std::optional<double> position = highest_position(levels, positions);
  return {levels, levels[loudest], kinds[loudest], position, wraps_around(position, resampling.frames())};
}

StreamPeaks::StreamPeaks(int channels)
    : peaks_(static_cast<std::size_t>(channels), 0.0f),
      nan_(static_cast<std::size_t>(channels), 0),
      where_(static_cast<std::size_t>(channels), 0) {}

// Takes the next piece of interleaved samples. Pieces must come in order, and `piece_peaks` must
// hold each channel's exact largest absolute value, because the search below compares for
// equality.
void StreamPeaks::add(const float* samples, std::size_t frames, const float* piece_peaks) {
  const std::size_t channels = peaks_.size();
  for (std::size_t c = 0; c < channels; ++c) {
    nan_[c] |= std::isnan(piece_peaks[c]);
    // Strictly larger, so a later piece that only equals the peak keeps the earlier position. The
    // samples are searched only when the peak rises.
    if (piece_peaks[c] > peaks_[c]) {
      // A new largest value: where it lies in this piece, the first frame
      // holding it.
      peaks_[c] = piece_peaks[c];
      for (std::size_t i = 0; i < frames; ++i) {
        if (std::fabs(samples[i * channels + c]) == piece_peaks[c]) {
          // Counted from the start of the stream: after two pieces of 1000 frames, frame 20 of the
          // third is 2020.
          where_[c] = seen_ + i;
          break;
        }
      }
    }
  }
  // Only after the loop, which needs the count of the frames before this piece.
  seen_ += frames;
}

// NaN is put in only here, on a copy, so that the running peaks stay comparable for further
// pieces.
std::vector<float> StreamPeaks::peaks() const {
  std::vector<float> peaks = peaks_;
  for (std::size_t c = 0; c < peaks.size(); ++c) {
    if (nan_[c]) peaks[c] = std::numeric_limits<float>::quiet_NaN();
  }
  return peaks;
}

std::optional<double> StreamPeaks::where(int channel) const {
  const auto c = static_cast<std::size_t>(channel);
  // A silent channel never set its position, and the 0 it started with would look like a real one.
  if (nan_[c] || !(peaks_[c] > 0.0f)) return std::nullopt;
  return static_cast<double>(where_[c]);
}

// Like true_peak_of_block(), looks between the samples of the loudest channel only, but on an
// existing resampling. `output_peaks` must be in that resampling's channel order.
TruePeak true_peak_of_resampling(const GridResampling& resampling, std::span<const float> output_peaks,
                                 ConsoleNotes& notes) {
  try {
    // Thrown inside the try, so the caller gets a note and an empty result; loudest_channel()
    // would otherwise give index 0 into nothing.
    if (output_peaks.empty()) throw ValueFailure("the resampled block has no channels");
    const int loudest = loudest_channel(output_peaks);
    return true_peak(output_peaks[static_cast<std::size_t>(loudest)],
                     [&] { return resampling.peak_between_samples(loudest, kOversampleFactor); }, notes);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    notes.push_back("Error calculating true peak: " + describe_current_failure().message);
    return {};
  }
}

}  // namespace tavrel::audio
