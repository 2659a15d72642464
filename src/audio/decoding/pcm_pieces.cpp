/*
 * Fills the last piece to its fixed size before opening another; size_ counts the bytes taken in,
 * while held_ follows the memory reserved and falls when a piece is given back.
 */
#include "audio/decoding/pcm_pieces.hpp"

#include <algorithm>

namespace tavrel::audio {

PcmPieces::PcmPieces(std::size_t piece_bytes) : piece_bytes_(std::max<std::size_t>(piece_bytes, 1)) {}

void PcmPieces::append(const std::byte* data, std::size_t size) {
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size() == piece_bytes_) {
      pieces_.emplace_back();
      pieces_.back().reserve(piece_bytes_);
      held_ += pieces_.back().capacity();
    }
    Piece& last = pieces_.back();
    const std::size_t n = std::min(size, piece_bytes_ - last.size());
    last.insert(last.end(), data, data + n);
    data += n;
    size -= n;
    size_ += n;
  }
}

void PcmPieces::give_back(std::size_t index) {
  // The capacity must be read before the swap, which frees the memory; clear() would keep it
  // allocated.
  held_ -= pieces_[index].capacity();
  Piece().swap(pieces_[index]);
}

std::vector<std::byte> PcmPieces::joined() const {
  std::vector<std::byte> all;
  all.reserve(size_);
  for (const Piece& piece : pieces_) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

}  // namespace tavrel::audio
