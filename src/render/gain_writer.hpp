// The plain-gain copy: decode, multiply, encode, in pieces of 64k frames, so
// that memory stays a few megabytes whatever the file's length. The source is
// read by libsndfile; the copy is written by libsndfile into a file that is
// already open. Each call stands alone: safe from several threads at once.
//
// Samples are carried in double precision. Floating-point copies get
// input x gain, rounded once to the copy's precision, overs above full scale
// kept. Integer copies of 24 and 32 bits are rounded to the nearest step;
// copies of 16 bits or fewer get TPDF dither first (the sum of two
// independent uniform values of +-0.5 step), unless the gain is exactly 0 dB
// and the source's steps are already the copy's. Integer copies clip at full
// scale.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "audio/interruption.hpp"
#include "render/copy_encoding.hpp"

namespace tavrel::render {

struct WrittenCopy {
  std::size_t frames = 0;
  bool dithered = false;
  std::size_t clipped_samples = 0;  // integer samples held at full scale
  // The names of the source's text fields (libsndfile's title, artist, ...)
  // that the copy's format could not take.
  std::vector<std::string> dropped_fields;
};

// Writes the copy of the file at `source` with `gain_db` to `descriptor`
// (open for writing, seekable, left open) as `encoding` says, at the source's
// rate and channel count, with the source's text fields. Asks `stop` before
// every piece and throws what it throws; tells `written_fraction`, when
// given, how much of the source is written after every piece. Throws OtherFailure with
// libsndfile's reason when reading or writing fails (a full disk among them),
// ValueFailure when the encoding cannot hold the source's rate or channels.
WrittenCopy write_gained_copy(const std::string& source, int descriptor, const CopyEncoding& encoding,
                              double gain_db, const audio::Interruption& stop,
                              const std::function<void(double)>& written_fraction = {});

}  // namespace tavrel::render
