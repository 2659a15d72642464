/*
 * Copies a sound file through a gain into an open descriptor. The limiter, when asked for, is
 * primed from the source's end before the output is opened; text fields and the broadcast
 * extension follow, then the samples piece by piece. Each piece is read as doubles, multiplied,
 * passed through the limiter and written, with integer formats quantised on the way. After the
 * last piece the limiter is emptied and the output closed by hand, so that a failure there is
 * reported.
 */
#include "render/gain_writer.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/failure.hpp"
#include "render/true_peak_limiter.hpp"

namespace tavrel::render {
namespace {

// Closes a file on every way out, exceptions included. The result of sf_close is lost here, which
// is why the finished copy is not closed through it.
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// 65,536 frames; in stereo the buffer of doubles takes 1 MiB.
constexpr sf_count_t kPieceFrames = 1 << 16;

// Pairs libsndfile's string id with the name reported in dropped_fields when the copy cannot take
// that field.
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
  // `bits` must lie between 1 and 32. For 16 bits the scale is 32768 and the shift 16; for 32 bits
  // the shift is 0. The generator is seeded afresh, so two dithered copies of one source differ in
  // their lowest steps.
  IntegerQuantiser(int bits, bool dither)
      : scale_(std::ldexp(1.0, bits - 1)),
        shift_(32 - bits),
        dither_(dither),
        random_(std::random_device{}()) {}

  // At 16 bits without dither, 0.5 becomes step 16384 and is returned as 16384 shifted left by 16.
  // Full scale is uneven: -1.0 fits exactly as -32768, while 1.0 would be 32768, so it is held at
  // 32767 and counted as clipped.
  int operator()(double value, std::size_t& clipped) {
    double step = value * scale_;
    // Added before rounding, this noise runs from -1 to just under +1 step, with values near 0 the
    // likeliest.
    if (dither_) step += uniform() + uniform() - 1.0;
    double rounded = std::nearbyint(step);
    if (rounded > scale_ - 1.0) {
      rounded = scale_ - 1.0;
      ++clipped;
    } else if (rounded < -scale_) {
      rounded = -scale_;
      ++clipped;
    } else if (std::isnan(rounded)) {
      // NaN fails both comparisons above, and converting it to an integer would be undefined, so
      // it becomes silence and is not counted as clipped.
      rounded = 0.0;
    }
    // The shift is done on an unsigned value, which is well defined for negative steps: -1 at 16
    // bits becomes 0xFFFF0000, that is -65536.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(rounded)) << shift_);
  }

 private:
  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }

  // Steps between zero and full scale.
  double scale_;
  // Low bits left empty below the sample in a 32-bit int.
  int shift_;
  bool dither_;
  std::mt19937_64 random_;
};

[[noreturn]] void write_failed(SNDFILE* file) {
  throw OtherFailure(std::string("cannot write the copy: ") + sf_strerror(file));
}

[[noreturn]] void read_failed(SNDFILE* file) {
  throw OtherFailure(std::string("cannot read the source: ") + sf_strerror(file));
}

// libsndfile's broadcast extension with the longest coding history it keeps.
typedef SF_BROADCAST_INFO_VAR(16 * 1024) BroadcastInfo;

// A loudness value of the broadcast extension that is not given.
constexpr std::int16_t kUnusedLoudness = 0x7fff;

// Carries the source's broadcast extension into the copy, before its first
// sample; says in `written` what became of it.
void carry_broadcast_info(SNDFILE* in, SNDFILE* out, WrittenCopy& written) {
  // On the heap because the coding history alone takes 16 KiB.
  auto info = std::make_unique<BroadcastInfo>();
  if (sf_command(in, SFC_GET_BROADCAST_INFO, info.get(), sizeof(BroadcastInfo)) != SF_TRUE) return;
  // The loudness fields exist only from version 2 on; in older versions those bytes are reserved
  // and stay as they are.
  if (info->version >= 2) {
    for (std::int16_t* value : {&info->loudness_value, &info->loudness_range, &info->max_true_peak_level,
                                &info->max_momentary_loudness, &info->max_shortterm_loudness}) {
      // Reported only if at least one value was really given; fields already marked unused do not
      // count.
      if (*value != kUnusedLoudness) written.broadcast_loudness_cleared = true;
      *value = kUnusedLoudness;
    }
  }
  // libsndfile takes the fixed fields and the coding history the source had
  // (it refuses the whole of the largest size).
  const std::size_t size = std::min(offsetof(BroadcastInfo, coding_history) + info->coding_history_size,
                                    sizeof(BroadcastInfo) - 1);
  if (sf_command(out, SFC_SET_BROADCAST_INFO, info.get(), static_cast<int>(size)) != SF_TRUE) {
    written.dropped_fields.emplace_back("broadcast extension (bext)");
    // Nothing went across, so there is no cleared loudness to report either.
    written.broadcast_loudness_cleared = false;
  }
}

// Hands the limiter the source's last frames, gained, and goes back to the
// first.
void prime_with_the_end(SNDFILE* in, const SF_INFO& info, double gain, TruePeakLimiter& limiter) {
  if (info.frames <= 0) return;
  // A file shorter than the limiter's reach is handed over whole.
  const sf_count_t count = std::min<sf_count_t>(info.frames, TruePeakLimiter::REACH);
  std::vector<double> last(static_cast<std::size_t>(count * info.channels));
  // The last seek matters as much as the read: the main loop starts wherever this leaves the file,
  // and must start at frame 0.
  if (sf_seek(in, info.frames - count, SEEK_SET) < 0 || sf_readf_double(in, last.data(), count) != count ||
      sf_seek(in, 0, SEEK_SET) != 0) {
    throw OtherFailure(std::string("cannot read the source's last frames: ") + sf_strerror(in));
  }
  // The limiter must see these frames at the level the main loop will give it.
  for (double& sample : last) sample *= gain;
  limiter.prime(last.data(), static_cast<std::size_t>(count));
}

}  // namespace

WrittenCopy write_gained_copy(const std::string& source, int descriptor, const CopyEncoding& encoding,
                              const CopyGain& copy_gain, const audio::Interruption& stop,
                              const std::function<void(double)>& written_fraction) {
  // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
  SF_INFO in_info{};
  SndfileHandle in(sf_open(source.c_str(), SFM_READ, &in_info));
  // With no handle to ask, a null argument gives the reason of the failed open.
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
  // 6 dB gives about 1.995. 0 dB gives exactly 1.0, which the comparison for exact_steps depends
  // on.
  const double gain = std::pow(10.0, copy_gain.gain_db / 20.0);
  std::optional<TruePeakLimiter> limiter;
  if (copy_gain.limiter_ceiling_dbtp) {
    limiter.emplace(LimiterSettings{.channels = in_info.channels,
                                    .sample_rate = in_info.samplerate,
                                    .ceiling_db = *copy_gain.limiter_ceiling_dbtp});
    prime_with_the_end(in.get(), in_info, gain, *limiter);
  }

  // SF_FALSE leaves the descriptor open when the handle is closed; it stays the caller's.
  SndfileHandle out(sf_open_fd(descriptor, SFM_WRITE, &out_info, SF_FALSE));
  if (!out) throw OtherFailure(std::string("cannot start the copy: ") + sf_strerror(nullptr));
  // Floating-point copies keep overs; integer samples are clipped here.
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_FALSE);

  WrittenCopy written;
  // Text fields and the broadcast extension go first: they are written
  // before the first samples.
  for (const TextField& field : kTextFields) {
    const char* text = sf_get_string(in.get(), field.id);
    if (text == nullptr) continue;
    if (sf_set_string(out.get(), field.id, text) != 0) written.dropped_fields.emplace_back(field.name);
  }
  carry_broadcast_info(in.get(), out.get(), written);

  const int source_bits = sample_bits(in_info.format & SF_FORMAT_SUBMASK);
  const bool integer = encoding.integer_bits > 0;
  // A 16-bit source copied to 16 bits at 0 dB lands on whole steps again, so dither would only add
  // noise. A 24-bit source going to 16 bits does not qualify and is dithered.
  const bool exact_steps = gain == 1.0 && !limiter && source_bits > 0 && source_bits <= encoding.integer_bits;
  written.dithered = integer && encoding.integer_bits <= 16 && !exact_steps;
  // For a floating-point copy the 32 only makes a valid object; `write` does not call it then.
  IntegerQuantiser quantise(integer ? encoding.integer_bits : 32, written.dithered);

  const auto channels = static_cast<std::size_t>(in_info.channels);
  std::vector<int> steps;
  // Writes `frames` frames of gained (and limited) samples.
  auto write = [&](double* samples, std::size_t frames) {
    const std::size_t count = frames * channels;
    const auto length = static_cast<sf_count_t>(frames);
    if (integer) {
      // The buffer only grows, so `count`, not its size, says how many entries belong to this
      // piece.
      steps.resize(std::max(steps.size(), count));
      for (std::size_t i = 0; i < count; ++i) steps[i] = quantise(samples[i], written.clipped_samples);
      if (sf_writef_int(out.get(), steps.data(), length) != length) write_failed(out.get());
    } else if (sf_writef_double(out.get(), samples, length) != length) {
      write_failed(out.get());
    }
  };

  std::vector<double> samples(static_cast<std::size_t>(kPieceFrames) * channels);
  std::vector<double> limited;
  std::size_t read = 0;
  for (;;) {
    stop.check();
    const sf_count_t got = sf_readf_double(in.get(), samples.data(), kPieceFrames);
    // Zero means the end or a failed read; the error check after the loop tells them apart.
    if (got <= 0) break;
    const auto frames = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < frames * channels; ++i) samples[i] *= gain;
    if (limiter) {
      limited.clear();
      limiter->process(samples.data(), frames, limited);
      // The frame count is taken from the limiter's output, which need not match the frames just
      // read. An empty piece passes, since 0 written equals 0 asked.
      write(limited.data(), limited.size() / channels);
    } else {
      write(samples.data(), frames);
    }
    read += frames;
    if (written_fraction && in_info.frames > 0) {
      // Capped at 1 in case more frames arrive than the header declared.
      written_fraction(std::min(1.0, static_cast<double>(read) / static_cast<double>(in_info.frames)));
    }
  }
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) read_failed(in.get());
  if (limiter) {
    limited.clear();
    // Brings out what the limiter still holds; without it the copy would lose its end. The largest
    // reduction is read afterwards so that it covers these frames too.
    limiter->finish(limited);
    write(limited.data(), limited.size() / channels);
    written.largest_reduction_db = limiter->largest_reduction_db();
  }
  written.frames = read;
  // Closing writes the header's final sizes: its failure is the copy's.
  const int closed = sf_close(out.release());
  // The handle was released before closing, so it is not closed twice. It no longer exists here,
  // and the message has to come from the error number.
  if (closed != 0) throw OtherFailure(std::string("cannot finish the copy: ") + sf_error_number(closed));
  return written;
}

}  // namespace tavrel::render
