#include "render/gain_writer.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "base/failure.hpp"

namespace tavrel::render {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

constexpr sf_count_t kPieceFrames = 1 << 16;

struct TextField {
  int id;
  const char* name;
};
constexpr TextField kTextFields[] = {
    {SF_STR_TITLE, "title"},   {SF_STR_COPYRIGHT, "copyright"}, {SF_STR_SOFTWARE, "software"},
    {SF_STR_ARTIST, "artist"}, {SF_STR_COMMENT, "comment"},     {SF_STR_DATE, "date"},
    {SF_STR_ALBUM, "album"},   {SF_STR_LICENSE, "license"},     {SF_STR_TRACKNUMBER, "track number"},
    {SF_STR_GENRE, "genre"},
};

// Turns gained samples into integers of `bits` bits, placed in the top bits
// of an int as sf_writef_int expects.
class IntegerQuantiser {
 public:
  IntegerQuantiser(int bits, bool dither)
      : scale_(std::ldexp(1.0, bits - 1)),
        shift_(32 - bits),
        dither_(dither),
        random_(std::random_device{}()) {}

  int operator()(double value, std::size_t& clipped) {
    double step = value * scale_;
    if (dither_) step += uniform() + uniform() - 1.0;
    double rounded = std::nearbyint(step);
    if (rounded > scale_ - 1.0) {
      rounded = scale_ - 1.0;
      ++clipped;
    } else if (rounded < -scale_) {
      rounded = -scale_;
      ++clipped;
    } else if (std::isnan(rounded)) {
      rounded = 0.0;
    }
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(rounded)) << shift_);
  }

 private:
  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }

  double scale_;
  int shift_;
  bool dither_;
  std::mt19937_64 random_;
};

[[noreturn]] void write_failed(SNDFILE* file) {
  throw OtherFailure(std::string("cannot write the copy: ") + sf_strerror(file));
}

}  // namespace

WrittenCopy write_gained_copy(const std::string& source, int descriptor, const CopyEncoding& encoding,
                              double gain_db, const audio::Interruption& stop,
                              const std::function<void(double)>& written_fraction) {
  SF_INFO in_info{};
  SndfileHandle in(sf_open(source.c_str(), SFM_READ, &in_info));
  if (!in) throw OtherFailure(std::string("cannot read the source: ") + sf_strerror(nullptr));
  if (in_info.channels < 1) throw OtherFailure("the source declares no channels");

  SF_INFO out_info{};
  out_info.samplerate = in_info.samplerate;
  out_info.channels = in_info.channels;
  out_info.format = encoding.sndfile_format;
  if (!sf_format_check(&out_info)) {
    throw ValueFailure("the copy's format cannot hold " + std::to_string(in_info.channels) + " channels at " +
                       std::to_string(in_info.samplerate) + " Hz");
  }
  SndfileHandle out(sf_open_fd(descriptor, SFM_WRITE, &out_info, SF_FALSE));
  if (!out) throw OtherFailure(std::string("cannot start the copy: ") + sf_strerror(nullptr));
  // Floating-point copies keep overs; integer samples are clipped here.
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_FALSE);

  WrittenCopy written;
  // Text fields go first: FLAC writes them before the first samples.
  for (const TextField& field : kTextFields) {
    const char* text = sf_get_string(in.get(), field.id);
    if (text == nullptr) continue;
    if (sf_set_string(out.get(), field.id, text) != 0) written.dropped_fields.emplace_back(field.name);
  }

  const double gain = std::pow(10.0, gain_db / 20.0);
  const int source_bits = sample_bits(in_info.format & SF_FORMAT_SUBMASK);
  const bool integer = encoding.integer_bits > 0;
  const bool exact_steps = gain == 1.0 && source_bits > 0 && source_bits <= encoding.integer_bits;
  written.dithered = integer && encoding.integer_bits <= 16 && !exact_steps;
  IntegerQuantiser quantise(integer ? encoding.integer_bits : 32, written.dithered);

  const auto channels = static_cast<std::size_t>(in_info.channels);
  std::vector<double> samples(static_cast<std::size_t>(kPieceFrames) * channels);
  std::vector<int> steps(integer ? samples.size() : 0);
  for (;;) {
    stop.check();
    const sf_count_t got = sf_readf_double(in.get(), samples.data(), kPieceFrames);
    if (got <= 0) break;
    const std::size_t count = static_cast<std::size_t>(got) * channels;
    if (integer) {
      for (std::size_t i = 0; i < count; ++i) steps[i] = quantise(samples[i] * gain, written.clipped_samples);
      if (sf_writef_int(out.get(), steps.data(), got) != got) write_failed(out.get());
    } else {
      for (std::size_t i = 0; i < count; ++i) samples[i] *= gain;
      if (sf_writef_double(out.get(), samples.data(), got) != got) write_failed(out.get());
    }
    written.frames += static_cast<std::size_t>(got);
    if (written_fraction && in_info.frames > 0) {
      written_fraction(std::min(1.0, static_cast<double>(written.frames) / static_cast<double>(in_info.frames)));
    }
  }
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) {
    throw OtherFailure(std::string("cannot read the source: ") + sf_strerror(in.get()));
  }
  // Closing writes the header's final sizes: its failure is the copy's.
  const int closed = sf_close(out.release());
  if (closed != 0) throw OtherFailure(std::string("cannot finish the copy: ") + sf_error_number(closed));
  return written;
}

}  // namespace tavrel::render
