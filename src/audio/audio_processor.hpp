// The measuring component: decodes an audio file into an AudioBlock and
// measures its integrated loudness (ITU-R BS.1770, at 48000 Hz) and its true
// peak (fourfold Fourier oversampling).
//
// One AudioProcessor is shared by every request thread of the service. It
// holds only the constant `sample_rate`; every call builds its own working
// data, so concurrent calls need no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "audio/audio_block.hpp"

namespace tavrel::audio {

// True when the compressed-audio front end (FFmpeg for AAC, M4A, MP3) is
// present in this build and usable. Settled once by load_audio_processor_module
// and only read afterwards.
extern bool FRONT_END_AVAILABLE;

// Makes the module ready: settles FRONT_END_AVAILABLE and checks that the
// decoder and the loudness meter can be used. Throws a Failure when the module
// cannot be used at all (the service then fails to start). Call once, before
// the first AudioProcessor is used.
void load_audio_processor_module();

// The lower-cased extension of the file named by `filepath`, dot included:
// the text of the final path component (after the last "/") from its last
// dot on. Empty when that component has no dot or only leading dots (".wav"
// as a whole name); a dot in a folder name never counts.
std::string audio_file_extension(const std::string& filepath);

// The number of frames that `frames` frames at `rate` Hz become at
// `target_rate` Hz: frames x target_rate formed exactly, divided by `rate` in
// double precision, truncated toward zero (1000 frames at 44100 Hz give 1088
// at 48000 Hz; 1 frame at 96000 Hz gives 0). Throws ValueFailure when a rate
// is not positive or the product does not fit in 64 bits.
std::size_t resampled_frame_count(std::size_t frames, int rate, int target_rate);

// The most working memory, in bytes, that calculate_lufs holds at once for
// a file that decodes to `frames` frames of `channels` channels at `rate`
// Hz: the decoded block, the grids of its resampling to 48000 Hz (or of its
// true peak, when it is not resampled) and the pieces that feed the meter.
// An upper bound: the block is given back as the grids are filled.
std::size_t measurement_working_bytes(std::size_t frames, int channels, int rate);

struct MeasurementResult {
  double lufs;                       // integrated loudness, always finite
  std::optional<double> true_peak;   // dBTP, or none
};

class AudioProcessor {
 public:
  AudioProcessor() = default;

  // Decodes the whole file. The extension of `filepath` alone (lower-cased)
  // chooses the decoder: .wav .flac .aif .aiff .ogg through libsndfile,
  // .aac .m4a .mp3 through FFmpeg. Writes nothing to the console; throws a
  // Failure of the kind the failure calls for (ValueFailure for an
  // unsupported extension, OtherFailure for a decoder failure).
  AudioBlock read_audio_file(const std::string& filepath) const;

  // Measures the file. Never throws: every failure becomes one console line
  // (and, for an other failure, a trace on the trace stream) and none.
  std::optional<MeasurementResult> calculate_lufs(const std::string& filepath) const;

  // True peak in dBTP of `data` (at least one frame and one channel), or none
  // for silence, NaN or infinity. Never throws.
  std::optional<double> calculate_true_peak(const AudioBlock& data, int sample_rate) const;

  const int sample_rate = 48000;
};

}  // namespace tavrel::audio
