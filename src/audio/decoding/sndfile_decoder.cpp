#include "audio/decoding/sndfile_decoder.hpp"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Frames read per call once the first estimate is used up.
constexpr sf_count_t kChunkFrames = 1 << 16;
// Frames read per call into the room made up front.
constexpr sf_count_t kPieceFrames = 1 << 20;

// Bytes one sample takes in the file for an uncompressed encoding; 0 for a
// compressed one.
int stored_sample_bytes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// The most frames the file's size makes plausible, whatever its header
// claims: for uncompressed samples, what its bytes hold; for compressed ones,
// decoded floats of eight times the file's size (lossless audio takes about
// four), beyond which the block grows as frames actually arrive.
sf_count_t plausible_frames(const std::string& path, const SF_INFO& info) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_size <= 0) return 0;
  const auto bytes = static_cast<sf_count_t>(status.st_size);
  const int sample_bytes = stored_sample_bytes(info.format);
  if (sample_bytes > 0) return bytes / (static_cast<sf_count_t>(sample_bytes) * info.channels);
  return 2 * bytes / info.channels;
}

// The frames to make room for before reading.
sf_count_t expected_frames(const std::string& path, const SF_INFO& info) {
  if (info.channels < 1) return 0;
  return std::min(info.frames > 0 ? info.frames : 0, plausible_frames(path, info));
}

// The length the file declares, when it could hold that many frames: for
// uncompressed samples what its bytes hold; for FLAC and Ogg, floats of 128
// times its size (a 24 kbit/s Opus file decodes to that). 0 otherwise.
sf_count_t declared_frames(const std::string& path, const SF_INFO& info) {
  if (info.channels < 1 || info.frames <= 0 || info.frames == SF_COUNT_MAX) return 0;
  const int type = info.format & SF_FORMAT_TYPEMASK;
  sf_count_t most = plausible_frames(path, info);
  if (type == SF_FORMAT_FLAC || type == SF_FORMAT_OGG) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_size <= 0) return 0;
    most = static_cast<sf_count_t>(status.st_size) * 32 / info.channels;
  }
  return info.frames <= most ? info.frames : 0;
}

}  // namespace

SoundFileHeader probe_with_sndfile(const std::string& path) {
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw OtherFailure(sf_strerror(nullptr));
  return {info.channels, info.samplerate, static_cast<std::size_t>(expected_frames(path, info)),
          static_cast<std::size_t>(declared_frames(path, info))};
}

AudioBlock read_with_sndfile(const std::string& path, const Interruption& stop) {
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw OtherFailure(sf_strerror(nullptr));
  if (info.channels < 1) throw OtherFailure("File declares no channels: " + path);

  AudioBlock block;
  block.channels = info.channels;
  block.sample_rate = info.samplerate;
  const auto channels = static_cast<std::size_t>(info.channels);

  // The declared length, bounded by what the file can hold, sizes the block
  // up front; reading goes on until libsndfile reports the end, so a declared
  // length that is wrong either way neither loses nor invents frames, and
  // memory follows the frames that arrive. A length libsndfile does not know
  // comes as SF_COUNT_MAX: read to the end.
  const sf_count_t declared = expected_frames(path, info);
  block.samples.resize(static_cast<std::size_t>(declared) * channels);
  std::size_t frames = 0;
  while (frames < static_cast<std::size_t>(declared)) {
    stop.check();
    sf_count_t got = sf_readf_float(file.get(), block.samples.data() + frames * channels,
                                    std::min(kPieceFrames, declared - static_cast<sf_count_t>(frames)));
    if (got <= 0) break;
    frames += static_cast<std::size_t>(got);
  }
  if (frames == static_cast<std::size_t>(declared)) {
    std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * channels);
    for (;;) {
      stop.check();
      sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
      if (got <= 0) break;
      block.samples.insert(block.samples.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(got) * info.channels);
      frames += static_cast<std::size_t>(got);
    }
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) throw OtherFailure(sf_strerror(file.get()));
  block.samples.resize(frames * channels);
  block.frames = frames;
  return block;
}

SoundFileReader::SoundFileReader(const std::string& path) {
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (file_ == nullptr) throw OtherFailure(sf_strerror(nullptr));
  if (info.channels < 1) {
    sf_close(file_);
    throw OtherFailure("File declares no channels: " + path);
  }
  header_ = {info.channels, info.samplerate, static_cast<std::size_t>(expected_frames(path, info)),
             static_cast<std::size_t>(declared_frames(path, info))};
}

SoundFileReader::~SoundFileReader() { sf_close(file_); }

std::size_t SoundFileReader::read(float* out, std::size_t frames) {
  const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(frames));
  // The end, or a failure that says so (as read_with_sndfile decides).
  if (got <= 0 && sf_error(file_) != SF_ERR_NO_ERROR) throw OtherFailure(sf_strerror(file_));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void check_sndfile_usable() {
  if (sf_version_string() == nullptr) throw OtherFailure("libsndfile is not usable");
}

}  // namespace tavrel::audio
