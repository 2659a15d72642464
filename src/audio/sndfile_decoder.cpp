#include "audio/sndfile_decoder.hpp"

#include <sndfile.h>

#include <vector>
#include <memory>

#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Frames read per call past the declared length (or when none is declared).
constexpr sf_count_t kChunkFrames = 1 << 16;

}  // namespace

AudioBlock read_with_sndfile(const std::string& path) {
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw OtherFailure(sf_strerror(nullptr));
  if (info.channels < 1) throw OtherFailure("File declares no channels: " + path);

  AudioBlock block;
  block.channels = info.channels;
  block.sample_rate = info.samplerate;
  const auto channels = static_cast<std::size_t>(info.channels);

  // The declared length sizes the block up front; reading goes on until
  // libsndfile reports the end, so a declared length that is wrong either way
  // neither loses nor invents frames.
  // A length libsndfile does not know comes as SF_COUNT_MAX: read to the end.
  const sf_count_t declared =
      info.frames > 0 && info.frames < SF_COUNT_MAX / info.channels ? info.frames : 0;
  block.samples.resize(static_cast<std::size_t>(declared) * channels);
  std::size_t frames = 0;
  while (frames < static_cast<std::size_t>(declared)) {
    sf_count_t got = sf_readf_float(file.get(), block.samples.data() + frames * channels,
                                    declared - static_cast<sf_count_t>(frames));
    if (got <= 0) break;
    frames += static_cast<std::size_t>(got);
  }
  if (frames == static_cast<std::size_t>(declared)) {
    std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * channels);
    for (;;) {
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

void check_sndfile_usable() {
  if (sf_version_string() == nullptr) throw OtherFailure("libsndfile is not usable");
}

}  // namespace tavrel::audio
