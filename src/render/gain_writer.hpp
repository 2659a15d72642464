// The copy's samples: decode, multiply, optionally limit, encode, in pieces
// of 64k frames, so that memory stays a few megabytes whatever the file's
// length. The source is read by libsndfile; the copy is written by
// libsndfile into a file that is already open. Each call stands alone: safe
// from several threads at once.
//
// Samples are carried in double precision. Floating-point copies get
// input x gain, rounded once to the copy's precision, overs above full scale
// kept. Integer copies of 24 and 32 bits are rounded to the nearest step;
// copies of 16 bits or fewer get TPDF dither first (the sum of two
// independent uniform values of +-0.5 step), unless the gain is exactly 0 dB
// with no limiter and the source's steps are already the copy's. Integer
// copies clip at full scale.
//
// With a limiter (true_peak_limiter.hpp), the gained samples go through it
// before they are rounded or dithered; the file is one period to it, so the
// source's last frames are read first. Without one, nothing but the gain
// touches the samples.
//
// Text fields go across where the copy's format has a place for them, and so
// does a WAV source's broadcast extension (bext) into a WAV copy, with its
// loudness values (version 2) marked unused: they describe the source's
// levels, not the copy's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/interruption.hpp"
#include "render/copy_encoding.hpp"

namespace tavrel::render {

// What happens to the samples on their way into the copy.
struct CopyGain {
  double gain_db = 0.0;
  // When set, a true-peak limiter holds the gained signal's detected peaks
  // under this level (dBTP), with its default look-ahead and release.
  std::optional<double> limiter_ceiling_dbtp;
};

struct WrittenCopy {
  std::size_t frames = 0;
  bool dithered = false;
  std::size_t clipped_samples = 0;  // integer samples held at full scale
  // The largest reduction the limiter applied, in dB (0 without one).
  double largest_reduction_db = 0.0;
  // The names of the source's fields (libsndfile's title, artist, ..., the
  // broadcast extension) that the copy's format could not take.
  std::vector<std::string> dropped_fields;
  // The broadcast extension went across with its loudness values marked
  // unused.
  bool broadcast_loudness_cleared = false;
};

// Writes the copy of the file at `source` to `descriptor` (open for writing,
// seekable, empty, left open) with `gain`, as `encoding` says, at the
// source's rate and channel count, with the source's text fields. Asks
// `stop` before every piece and throws what it throws; tells
// `written_fraction`, when given, how much of the source is written after
// every piece. Throws OtherFailure with libsndfile's reason when reading or
// writing fails (a full disk among them), ValueFailure when the encoding
// cannot hold the source's rate or channels, or the limiter its settings.
WrittenCopy write_gained_copy(const std::string& source, int descriptor, const CopyEncoding& encoding,
                              const CopyGain& gain, const audio::Interruption& stop,
                              const std::function<void(double)>& written_fraction = {});

}  // namespace tavrel::render
