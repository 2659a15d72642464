// Decoded PCM (pcm_pieces.hpp, as the FFmpeg front end delivers it) read
// back as float frames: in order, piece by piece, for the grids, or whole
// as a block for a measurement at the file's own rate.
#pragma once

#include <cstddef>

#include "audio/audio_block.hpp"
#include "audio/decoding/ffmpeg_front_end.hpp"

namespace tavrel::audio {

// The whole frames `pcm` holds.
std::size_t frames_of(const DecodedPcm& pcm);

// Reads `pcm` in order as float frames, giving each piece back once it has
// been read. `pcm` must outlive the reader; one thread uses it at a time.
class PcmFrameReader {
 public:
  explicit PcmFrameReader(DecodedPcm& pcm);

  // The next frames, at most `frames` of them, into `out` (frames x
  // channels); 0 at the end.
  std::size_t read(float* out, std::size_t frames);
  // True once anything was read (and so given back).
  bool started() const { return piece_ > 0 || offset_ > 0; }

 private:
  DecodedPcm& pcm_;
  std::size_t frame_bytes_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

// The PCM as one block of floats; the PCM is consumed. `watch.holding` is
// told the bytes held while both are.
AudioBlock block_of(DecodedPcm& pcm, const DecodeWatch& watch = {});

}  // namespace tavrel::audio
