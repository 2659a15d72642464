// A normalised copy of one file, from measurement to final name: the source
// is measured, the gain planned (normalisation_plan.hpp), the copy written
// beside its final name under a hidden one (partial_copy.hpp, gain_writer.hpp),
// measured again with the same exact measurement, and named only when it
// lands where it was planned. Nothing here writes over a source.
//
// With the limiter asked for, a file whose peaks would pass the ceiling at
// the full gain goes through the true-peak limiter, and the copy is measured
// and written again until it is within 0.05 LU of its plan and 0.01 dB
// of the ceiling (after the last of kLimiterPasses passes, 0.1 LU will do):
// each pass that finds the true peak over the ceiling holds the limiter's
// peaks further under it (by the excess and 0.002 dB), and each pass that
// finds the loudness off moves the gain along the slope the passes so far
// show (between 0.3 and 1 LU a dB). Every other file is written with plain
// gain, exactly as without the limiter.
//
// render_copy is safe to call from several threads at once, for different
// destinations, with one shared AudioProcessor: every call builds its own
// working data. Its memory is the measurement's own (reserved from the
// measuring budget, as every measurement's) plus a few megabytes of pieces.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/interruption.hpp"
#include "render/copy_encoding.hpp"
#include "render/normalisation_plan.hpp"

namespace tavrel::render {

// How copies are made; chosen once for a batch.
struct RenderOptions {
  double target_lufs = -16.0;
  double ceiling_dbtp = -1.0;
  OutputFormat format = OutputFormat::same;
  // Replace an existing file of the copy's name (never the source itself).
  bool replace_existing = false;
  // Reach the target with a limiter: the full gain, with a true-peak limiter
  // holding the peaks under the ceiling, instead of a gain the ceiling lowers.
  bool limit = false;
  // Copies of an album's tracks: every copy gets the album's gain
  // (normalisation_plan.hpp) and lands at its own loudness plus that gain,
  // checked against that plan. None: each copy its own gain to the target.
  std::optional<AlbumLevels> album;
};

// Where a copy is, for a progress display.
enum class RenderStage { measuring_source, writing, measuring_copy };

// Called on the rendering thread as the copy moves on: the stage, and how far
// through it (0 to 1) where that is known, else 0. A copy through the limiter
// may be written and measured more than once: the writing starts again from 0
// with each pass. Must not throw.
using RenderProgress = std::function<void(RenderStage stage, double fraction)>;

// A copy lands when its integrated loudness is within this of the plan...
inline constexpr double kLosslessLoudnessTolerance = 0.05;  // LU
// ...and its highest channel's true peak within this over the ceiling.
inline constexpr double kCeilingTolerance = 0.01;  // dB
// A copy through the limiter is written again while it is further than the
// lossless tolerance from the target, and lands when it is within this...
inline constexpr double kLimitedLoudnessTolerance = 0.1;  // LU
// ...after at most this many passes.
inline constexpr int kLimiterPasses = 4;
// A copy encoded again with a lossy codec lands when it is within this of
// its plan, with its true peak at most kCeilingTolerance over the ceiling;
// when the encoded copy misses either, its gain is moved by the miss (as far
// as the ceiling allows) and it is encoded once more (at most kLossyEncodes
// encodes in all).
inline constexpr double kLossyLoudnessTolerance = 0.3;  // LU
inline constexpr int kLossyEncodes = 2;

enum class RenderFailureKind {
  unsupported,   // a source or output format this version does not write
  not_measured,  // the source has no measurement (unreadable, silent, ...): no plan
  exists,        // a file already has the copy's name, and replacing was not asked for
  failed,        // reading, writing or naming failed (a full disk, a read-only folder, ...)
  interrupted,   // the caller asked to stop; nothing was left behind
  missed_plan,   // the copy was written but missed its plan; it is kept under another name
};

struct RenderFailure {
  RenderFailureKind kind;
  std::string message;
};

// A measurement as the result reports it.
struct LevelReport {
  double lufs = 0.0;
  std::optional<double> true_peak;                        // highest channel's, dBTP
  std::vector<std::optional<double>> channel_true_peaks;  // dBTP, none for a silent channel
  std::optional<double> loudness_range;                   // LU
};

// What the limiter did to a copy.
struct LimiterReport {
  int passes = 0;  // copies written and measured; the last one is the copy
  // The deepest the limiter turned the copy down, in dB.
  double largest_reduction_db = 0.0;
  // The gain before the limiter: the plan's, raised to make up for the
  // loudness the limiter takes away.
  double gain_db = 0.0;
  // How far under the ceiling the limiter held the peaks it detected, in dB.
  double margin_db = 0.0;
};

struct RenderResult {
  std::string source;
  // The copy's final path on success; on a missed plan, where the copy was
  // kept; otherwise the path it would have had (empty when not known yet).
  std::filesystem::path output;
  std::optional<LevelReport> before;
  std::optional<NormalisationPlan> plan;
  std::optional<LevelReport> after;
  bool dithered = false;
  std::size_t clipped_samples = 0;
  // For a copy that went through the limiter (plan->limited), on success and
  // on a missed plan alike.
  std::optional<LimiterReport> limiter;
  // How a copy in a lossy format was encoded ("libmp3lame at 192 kb/s"), and
  // how many encodes it took; empty and 0 for other copies.
  std::string reencoded_with;
  int encodes = 0;
  std::vector<std::string> notes;        // what the user should know of a copy that landed
  std::optional<RenderFailure> failure;  // none when the copy has its final name

  bool ok() const { return !failure.has_value(); }
};

// Makes the normalised copy of `source` in `output_folder` (an existing
// folder). In the source's own folder the copy's name gets the target as a
// suffix (copy_names.hpp). The source's tags and pictures go across
// (tags/carry_tags.hpp), stale loudness fields left out. Compressed sources
// that only FFmpeg decodes are decoded by it first, and copies in a lossy
// format are encoded again by it (ffmpeg_transcode.hpp): both need the
// ffmpeg and ffprobe programs on PATH. Never throws: every failure is in the result,
// and every failure but a missed plan leaves no file behind. `stop` is asked
// while measuring and between the pieces of the copy; `progress`, when
// given, hears of each stage.
RenderResult render_copy(const RenderOptions& options, const std::string& source,
                         const std::filesystem::path& output_folder, const audio::AudioProcessor& processor,
                         const audio::Interruption& stop = {}, const RenderProgress& progress = {});

}  // namespace tavrel::render
