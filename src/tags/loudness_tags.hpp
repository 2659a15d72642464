// Loudness tags written into audio files for players to read: ReplayGain 2.0
// (reference -18 LUFS) in FLAC, Ogg Vorbis, MP3, MP4 (M4A/AAC), WAV and AIFF;
// R128 gains (Q7.8, relative to -23 LUFS, RFC 7845) in Ogg Opus. Where each
// format keeps them:
//   FLAC, Ogg Vorbis   Vorbis comments REPLAYGAIN_TRACK_GAIN=-7.89 dB, ...
//   Ogg Opus           Vorbis comments R128_TRACK_GAIN=-1234 (the header's
//                      output gain is left alone)
//   MP3                ID3v2 TXXX frames (v2.4, or v2.3 when asked)
//   MP4                freeform items ----:com.apple.iTunes:replaygain_*
//   WAV, AIFF          their ID3v2 chunk, as MP3
//
// A file is never changed in place: its bytes are copied to a file beside it
// (in the same folder, so the last step is one rename), the tags are written
// to that copy, read back and compared, and the copy is renamed over the
// original, which keeps its mode. The audio data keeps its bytes. A process
// killed at any moment leaves the old file or the new one whole;
// remove_stale_tag_copies() removes what a killed process could not.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tags/tag_file.hpp"

namespace tavrel::tags {

// The values to write. Gains are computed here from loudness; peaks are
// linear (1.0 = full scale) and written as given, above 1.0 included.
struct LoudnessValues {
  double track_lufs;
  double track_peak;                  // linear
  std::optional<double> album_lufs;   // album tags only when both album values are there
  std::optional<double> album_peak;   // linear
  // False for a silent track of an album: it has no loudness, so it gets the
  // album's fields only (any old track fields are removed); the track values
  // are then not read.
  bool track = true;
};

struct LoudnessTagOptions {
  Id3v2Version id3v2 = Id3v2Version::v4;
  bool reference_loudness = false;  // also REPLAYGAIN_REFERENCE_LOUDNESS ("-18.00 LUFS")
};

enum class LoudnessTagFailureKind {
  unsupported,  // not a format that keeps these tags (raw AAC, ...): the file is untouched
  not_found,    // the file is gone: untouched
  refused,      // the file or its folder may not be written (read-only, no permission): untouched
  unreadable,   // TagLib cannot read the file as its bytes say it is: untouched
  not_written,  // a write, the read-back or the rename failed (a full disk, ...): the original is untouched
};

struct LoudnessTagFailure {
  LoudnessTagFailureKind kind;
  std::string message;  // one line, naming the file
};

// The text of the gain and peak fields as written ("-7.89 dB", "0.988525"),
// and the Q7.8 R128 gain of a loudness (-23 - lufs, in 1/256 dB, rounded,
// clamped to 16 bits).
std::string replaygain_gain_text(double lufs);
std::string replaygain_peak_text(double peak);
int r128_gain(double lufs);

// Writes the tags (replacing any ReplayGain or R128 fields the file held, in
// any store and any letter case; other fields and pictures are kept). Never
// throws: a failure is returned. Values that are not finite numbers (the
// loudness of silence) are not_written, and the file is left untouched.
std::optional<LoudnessTagFailure> write_loudness_tags(const std::filesystem::path& file, const LoudnessValues& values,
                                                      const LoudnessTagOptions& options = {});

// Removes every ReplayGain and R128 field that write_loudness_tags writes, in
// the same safe way (a file holding none is left untouched).
std::optional<LoudnessTagFailure> remove_loudness_tags(const std::filesystem::path& file,
                                                       const LoudnessTagOptions& options = {});

// Which of our fields a file holds, for skipping files already done.
struct LoudnessTagsPresent {
  bool track = false;  // the track gain and peak (Opus: R128_TRACK_GAIN)
  bool album = false;  // the album gain and peak (Opus: R128_ALBUM_GAIN)
};
// Reads without changing anything. A failure as write_loudness_tags gives it.
struct LoudnessTagsRead {
  LoudnessTagsPresent present;
  std::optional<LoudnessTagFailure> failure;
};
LoudnessTagsRead read_loudness_tags(const std::filesystem::path& file);

// Removes the hidden tag copies that a killed process left in `folder`
// (those older than `age`: a copy younger than that may be another
// process's, about to be renamed). Returns how many; never throws.
std::size_t remove_stale_tag_copies(const std::filesystem::path& folder,
                                    std::chrono::seconds age = std::chrono::minutes(1));

}  // namespace tavrel::tags
