/*
 * Gates the stored blocks of all tracks in one gated_loudness() call and keeps the highest peak
 * any track reports.
 */
#include "audio/meters/album_loudness.hpp"

#include <algorithm>
#include <vector>

#include "audio/meters/loudness_meter.hpp"

namespace tavrel::audio {

AlbumLoudness album_loudness(std::span<const MeasurementResult* const> tracks) {
  std::vector<std::span<const double>> blocks;
  blocks.reserve(tracks.size());
  AlbumLoudness album{0.0, std::nullopt};
  for (const MeasurementResult* track : tracks) {
    // A view, not a copy, so the tracks must outlive the gating below.
    blocks.emplace_back(track->gating_blocks);
    if (const std::optional<double> peak = highest_true_peak(*track)) {
      album.true_peak = album.true_peak ? std::max(*album.true_peak, *peak) : *peak;
    }
  }
  album.integrated = gated_loudness(blocks);
  return album;
}

}  // namespace tavrel::audio
