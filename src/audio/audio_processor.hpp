// The measuring component: decodes an audio file into an AudioBlock and
// measures its integrated loudness (ITU-R BS.1770, at 48000 Hz) and its true
// peak (fourfold Fourier oversampling).
//
// One AudioProcessor is shared by every request thread of the service. It
// holds the constant `sample_rate` and the memory budget it is given; every
// call builds its own working data, so concurrent calls need no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_block.hpp"
#include "audio/decoding/audio_formats.hpp"
#include "audio/interruption.hpp"
#include "audio/measurement_plan.hpp"
#include "audio/meters/true_peak.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {

class MemoryBudget;

// True when the compressed-audio front end (FFmpeg for AAC, M4A, MP3) is
// present in this build and usable. Settled once by load_audio_processor_module
// and only read afterwards.
extern bool FRONT_END_AVAILABLE;

// Makes the module ready: settles FRONT_END_AVAILABLE and checks that the
// decoder and the loudness meter can be used. Throws a Failure when the module
// cannot be used at all (the service then fails to start). Call once, before
// the first AudioProcessor is used.
void load_audio_processor_module();


struct MeasurementResult {
  double lufs = 0.0;                 // integrated loudness, always finite
  std::optional<double> true_peak;   // dBTP, or none
  // Whether true_peak was oversampled or is the sample peak standing in
  // (too little memory, no resampler, a failure): then the real true peak
  // may be higher.
  PeakKind true_peak_kind = PeakKind::oversampled;

  // Filled by analyse() only.
  // The true peak of each channel in dBTP (none for a silent one), in
  // channel order. true_peak stays the loudest channel's (the one with the
  // largest sample peak), which need not be the largest of these.
  std::vector<std::optional<double>> channel_true_peaks;
  // EBU Tech 3342 loudness range in LU; loudest 400 ms and 3 s windows in
  // LUFS; none where undefined (a file shorter than the window, silence).
  std::optional<double> loudness_range;
  std::optional<double> max_momentary;
  std::optional<double> max_short_term;
  // The short-term loudness every `short_term_step` seconds (value i: the
  // 3 s window ending at (i + 1) x step), none below -70 LUFS.
  double short_term_step = 1.0;
  std::vector<std::optional<double>> short_term;
  // The mean squares of the gating blocks that passed the absolute gate,
  // for gating an album's tracks together (album_loudness.hpp).
  std::vector<double> gating_blocks;
  // The highest sample of any channel as decoded, in dBFS; none for silence.
  std::optional<double> sample_peak;
  // Where the highest of channel_true_peaks falls, in seconds from the
  // start; past the last sample when it falls between the last sample and
  // the first (the measured block is taken as periodic). None when no
  // channel has a level, or when the peak was not oversampled.
  std::optional<double> true_peak_position;
  // Whether that position lies between the last sample and the first.
  bool true_peak_wraps = false;
};

// The highest of the channels' true peaks, else the file's own (its loudest
// channel's); none when neither is known. A gain that keeps this peak under
// a ceiling keeps every channel under it.
std::optional<double> highest_true_peak(const MeasurementResult& result);

// What a measurement computes, chosen up front.
struct MeasureOptions {
  // The loudness profile (range, maxima, short-term values, gating blocks)
  // and the sample peak.
  bool profile = true;
  // Every channel's true peak and where the highest lies; else the
  // loudest channel's alone.
  bool every_channel_peak = true;
};

// What a measurement gives: a result, or the reason there is none (the text
// of the console line that said so, with what made a file silent added)
// and its kind.
struct Analysis {
  std::optional<MeasurementResult> result;
  std::string failure;
  FailureKind failure_kind = FailureKind::other;
  // Whether the file was decoded whole but nothing in it passed the gates
  // (silence, or less than one gating block): it has no loudness, rather
  // than a fault. An album's loudness is that of its other tracks.
  bool silent = false;
};

class AudioProcessor {
 public:
  // Measurements reserve their working memory from `budget`
  // (memory_budget.hpp), which must outlive the processor; by default the
  // budget of the process's measurements.
  AudioProcessor();
  explicit AudioProcessor(MemoryBudget& budget);

  // Decodes the whole file. The extension of `filepath` alone (lower-cased)
  // chooses the decoder (audio_formats.hpp): .wav .flac .aif .aiff .ogg
  // through libsndfile, .aac .m4a .mp3 through FFmpeg. Writes nothing to the console; throws a
  // Failure of the kind the failure calls for (ValueFailure for an
  // unsupported extension, OtherFailure for a decoder failure).
  AudioBlock read_audio_file(const std::string& filepath) const;

  // Measures the file. Never throws: every failure becomes one console line
  // (and, for an other failure, a trace on the trace stream) and none.
  //
  // Before it allocates its working memory, the measurement reserves its
  // estimated peak from the processor's budget: it waits
  // while other measurements hold what it needs, leaves out resampling and
  // then oversampling when the whole budget cannot hold them, and fails
  // with "File too long to measure in the available memory: needs X GB"
  // when not even the decoded block fits. Files whose resampling would be
  // out of all proportion to their size are refused. `stop` is asked while
  // the file decodes, while the measurement waits for memory and as the
  // output reaches the meter; when it asks to stop, the measurement ends
  // with one console line and none.
  std::optional<MeasurementResult> calculate_lufs(const std::string& filepath,
                                                  const Interruption& stop = {}) const;

  // The same measurement with what `options` asks for besides (see
  // MeasurementResult), and the reason when there is no result. Extra work:
  // every channel's true peak, unless options.every_channel_peak is false
  // (then channel_true_peaks stays empty).
  Analysis analyse(const std::string& filepath, const Interruption& stop = {},
                   const MeasureOptions& options = {}) const;

  // True peak in dBTP of `data` (at least one frame and one channel), or none
  // for silence, NaN or infinity. Never throws.
  std::optional<double> calculate_true_peak(const AudioBlock& data, int sample_rate) const;

  const int sample_rate = kMeasuringRate;

 private:
  Analysis measure(const std::string& filepath, const Interruption& stop, const MeasureOptions& options) const;

  MemoryBudget* budget_;
};

}  // namespace tavrel::audio
