// The libsndfile decoding path: WAV, FLAC, AIFF and Ogg files, told apart by
// their content, never by their name.
//
// Each call opens, reads and closes its own handle, so calls on different
// files may run at the same time.
#pragma once

#include <cstddef>
#include <string>

#include "audio/audio_block.hpp"
#include "audio/interruption.hpp"

struct sf_private_tag;  // libsndfile's SNDFILE

namespace tavrel::audio {

// Reads every frame of the file at `path` as floats normalised so that
// integer full scale is 1.0 (floating-point files keep their values), with
// the rate the file declares. A file with no frames gives a block with no
// rows. Memory follows the frames the file actually holds, never a length
// its header claims beyond what its size makes plausible. Throws
// OtherFailure carrying libsndfile's error text when the file cannot be
// opened or read, std::bad_alloc when it does not fit in memory; asks `stop`
// between pieces of a million frames.
AudioBlock read_with_sndfile(const std::string& path, const Interruption& stop = {});

// What a file's header says, read without decoding.
struct SoundFileHeader {
  int channels = 0;
  int sample_rate = 0;
  // The frames read_with_sndfile reserves room for: the declared length,
  // bounded by what the file's size makes plausible. A file may hold more.
  std::size_t frames = 0;
  // The length the file declares when it declares one within reason (the
  // samples of an uncompressed file fit its size; a FLAC or Ogg file
  // decodes to at most 128 times its size in floats); else 0. It may still
  // be wrong: the frames that arrive decide.
  std::size_t declared_frames = 0;
};
// Throws as read_with_sndfile does when the file cannot be opened.
SoundFileHeader probe_with_sndfile(const std::string& path);

// A sound file read piece by piece, for a measurement that never holds the
// whole block. `header().frames` is what read_with_sndfile reserves room
// for; the frames that arrive may differ (a damaged or unusual file), and
// the reader says how many did.
class SoundFileReader {
 public:
  // Opens the file; OtherFailure (libsndfile's reason) when it cannot.
  explicit SoundFileReader(const std::string& path);
  ~SoundFileReader();
  SoundFileReader(const SoundFileReader&) = delete;
  SoundFileReader& operator=(const SoundFileReader&) = delete;

  const SoundFileHeader& header() const { return header_; }
  // The next frames, at most `frames` of them, into `out` (frames x
  // channels); 0 at the end. OtherFailure on a read error.
  std::size_t read(float* out, std::size_t frames);

 private:
  ::sf_private_tag* file_ = nullptr;
  SoundFileHeader header_;
};

// Throws OtherFailure when libsndfile cannot be used at all.
void check_sndfile_usable();

}  // namespace tavrel::audio
