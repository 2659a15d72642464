/*
 * Walks the pieces of a DecodedPcm in order and scales their bytes to floats, releasing memory on
 * the way. block_of sends the whole PCM through one PcmFrameReader and leaves it empty, so it can
 * be read only once.
 */
#include "audio/decoding/pcm_frames.hpp"

#include <algorithm>
#include <span>

namespace tavrel::audio {
namespace {

std::size_t frame_bytes_of(const DecodedPcm& pcm) {
  return static_cast<std::size_t>(pcm.channels) * static_cast<std::size_t>(pcm.sample_width);
}

}  // namespace

// The size counts bytes already given back too, so this total does not shrink as a reader
// advances. Channels and sample width must not be 0.
std::size_t frames_of(const DecodedPcm& pcm) { return pcm.data.size() / frame_bytes_of(pcm); }

PcmFrameReader::PcmFrameReader(DecodedPcm& pcm) : pcm_(pcm), frame_bytes_(frame_bytes_of(pcm)) {}

std::size_t PcmFrameReader::read(float* out, std::size_t frames) {
  const auto width = static_cast<std::size_t>(pcm_.channels);
  std::size_t done = 0;
  while (done < frames && piece_ < pcm_.data.piece_count()) {
    const std::span<const std::byte> bytes = pcm_.data.piece(piece_);
    const std::size_t left = (bytes.size() - offset_) / frame_bytes_;
    // A finished piece is released on the next pass, so a read ending exactly at its end leaves it
    // held until the following call.
    if (left == 0) {
      pcm_.data.give_back(piece_++);
      offset_ = 0;
      continue;
    }
    const std::size_t n = std::min(left, frames - done);
    scale_pcm_samples_into(bytes.subspan(offset_, n * frame_bytes_), pcm_.sample_width, pcm_.floating,
                           out + done * width);
    offset_ += n * frame_bytes_;
    done += n;
  }
  return done;
}

AudioBlock block_of(DecodedPcm& pcm, const DecodeWatch& watch) {
  const std::size_t frames = frames_of(pcm);
  const std::size_t values = frames * static_cast<std::size_t>(pcm.channels);
  // The floats are made while the PCM is still held.
  if (watch.holding) watch.holding(pcm.data.held() + values * sizeof(float));
  AudioBlock block;
  block.samples = SampleVector(values);
  PcmFrameReader(pcm).read(block.samples.data(), frames);
  // The reader released the pieces, but size() would still report their bytes; a fresh object
  // resets the count.
  pcm.data = PcmPieces();
  block.channels = pcm.channels;
  block.frames = frames;
  block.sample_rate = pcm.frame_rate;
  return block;
}

}  // namespace tavrel::audio
