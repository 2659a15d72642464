// Decoded PCM held as it arrives from a decoder: in pieces of one fixed
// size, so that taking in a long stream never moves what was already taken
// (a growing array copies itself and faults in fresh pages at every step),
// and so that a consumer can give each piece back as soon as it has read it.
//
// Every piece but the last holds exactly piece_bytes() bytes; with a piece
// size that is a whole number of frames, every piece starts on a frame.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audio/large_memory.hpp"

namespace tavrel::audio {

class PcmPieces {
 public:
  // Pieces of `piece_bytes` bytes (at least 1).
  explicit PcmPieces(std::size_t piece_bytes = std::size_t{1} << 20);

  // Appends `size` bytes.
  void append(const std::byte* data, std::size_t size);

  std::size_t size() const { return size_; }           // bytes taken in
  bool empty() const { return size_ == 0; }
  std::size_t held() const { return held_; }            // bytes of memory held now
  std::size_t piece_bytes() const { return piece_bytes_; }
  std::size_t piece_count() const { return pieces_.size(); }

  // The bytes of piece `index` (empty once given back).
  std::span<const std::byte> piece(std::size_t index) const { return pieces_[index]; }
  // Gives the memory of piece `index` back; its bytes are gone.
  void give_back(std::size_t index);

  // Every byte not given back, in one array (for a reader that needs them
  // together).
  std::vector<std::byte> joined() const;

  friend bool operator==(const PcmPieces& a, const PcmPieces& b) { return a.joined() == b.joined(); }

 private:
  std::size_t piece_bytes_;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
  // Pieces of megabytes: from the memory for large arrays, whose pages
  // come to a new piece many times faster than small pages do, and given
  // straight back to the system.
  using Piece = std::vector<std::byte, ShortLivedAllocator<std::byte>>;
  std::vector<Piece> pieces_;
};

}  // namespace tavrel::audio
