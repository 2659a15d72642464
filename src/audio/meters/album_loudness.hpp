// An album's loudness: its tracks measured as one programme. The integrated
// loudness gates the gating blocks of every track together (so a quiet track
// weighs by its length and its level, and a silent one adds nothing), never
// the mean of the tracks' figures; the peak is the highest track's. The
// tracks' measurements must come from analyse(), which keeps their blocks.
#pragma once

#include <optional>
#include <span>

#include "audio/audio_processor.hpp"

namespace tavrel::audio {

struct AlbumLoudness {
  // LUFS; -infinity when no block of any track passes the gates.
  double integrated;
  // The highest of the tracks' highest_true_peak(); none when no track has one.
  std::optional<double> true_peak;
};

AlbumLoudness album_loudness(std::span<const MeasurementResult* const> tracks);

}  // namespace tavrel::audio
