// Normalised copies made from real files: the formats that survive, the
// gain's exactness, the dither's statistics, the ceiling, the naming rules,
// and what a failure leaves behind (nothing).
#include "render/render_copy.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "audio/meters/album_loudness.hpp"
#include "audio/audio_processor.hpp"
#include "audio_files.hpp"
#include "render/copy_names.hpp"
#include "render/partial_copy.hpp"
#include "test_support.hpp"

namespace tavrel::render {
namespace {

namespace fs = std::filesystem;
using testing::sine;
using testing::TempFolder;
using testing::write_sound_file;

// What a test needs from a finished file, held in memory so that the handle is closed before any
// comparison. A file that could not be opened gives zeroed info and no samples.
struct SoundFile {
  SF_INFO info{};
  std::vector<double> samples;  // as libsndfile reads them, integer full scale at 1.0
  std::string title;
};

// Reads through libsndfile, not through the code under test, so a copy is judged by an independent
// reader. It returns a value, which rules out the ASSERT macros here. A failed open is recorded
// with ADD_FAILURE, and the empty result makes the caller's comparisons fail as well.
SoundFile read_sound_file(const fs::path& path) {
  SoundFile file;
  SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &file.info);
  if (handle == nullptr) {
    ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
    return file;
  }
  // The samples are interleaved: frames times channels values, while the read call below counts in
  // frames.
  file.samples.resize(static_cast<std::size_t>(file.info.frames * file.info.channels));
  EXPECT_EQ(sf_readf_double(handle, file.samples.data(), file.info.frames), file.info.frames);
  // The string belongs to the open handle, so it is copied before sf_close. A file without a title
  // gives null and leaves the field empty.
  if (const char* title = sf_get_string(handle, SF_STR_TITLE)) file.title = title;
  sf_close(handle);
  return file;
}

// Every name in `folder`, hidden ones included.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The plan's gain as a factor on amplitude: 6.02 dB gives about 2.0, and 0 dB exactly 1.0. It
// dereferences the plan, so callers first assert that the render succeeded.
double gain_of(const RenderResult& result) { return std::pow(10.0, result.plan->gain_db / 20.0); }

// GoogleTest builds a new fixture for each test, so a test may change the options and fill the
// folders without affecting the next one. Within one test the changes stay: options set for one
// render still hold for the following renders.
class RenderCopyTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the module is loaded before any fixture
  // measures or renders.
  static void SetUpTestSuite() { audio::load_audio_processor_module(); }

  // Uses the fixture's options as they stand at the moment of the call, so tests set them first.
  // The default interruption is an empty one, and a test that wants to stop a render passes its
  // own.
  RenderResult render(const std::string& source, const fs::path& folder,
                      const audio::Interruption& stop = {}) {
    return render_copy(options, source, folder, processor, stop);
  }

  // A 3 s stereo tone with a title, written as `format`.
  std::string stereo_tone(const std::string& name, int format, double amplitude = 0.1, int rate = 44100) {
    const std::string path = sources.file(name);
    // The right channel has half the left's amplitude, 6 dB less, so the two channels can be told
    // apart. The sample count passed in is per channel, and the vector holds twice as many values.
    const std::vector<float> samples =
        sine(997, rate, 3 * static_cast<std::size_t>(rate), {amplitude, amplitude * 0.5});
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return path;
    // Set before the first frame is written, so that the title can go into the header ahead of the
    // audio.
    sf_set_string(file, SF_STR_TITLE, "Take three");
    EXPECT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2)),
              static_cast<sf_count_t>(samples.size() / 2));
    sf_close(file);
    return path;
  }

  // A target of -16 LUFS under a ceiling of -1 dBTP, in the source's own format. Existing files
  // are not replaced, so two renders in one test that lead to the same name need replace_existing,
  // or the second is refused.
  RenderOptions options{-16.0, -1.0, OutputFormat::same, false};
  audio::AudioProcessor processor;
  TempFolder sources;
  TempFolder output;
};

TEST_F(RenderCopyTest, EveryLosslessFormatKeepsItsShapeAndLandsOnThePlan) {
  struct Case {
    const char* name;
    int format;
    OutputFormat output;
    int expected_format;
  };
  const Case cases[] = {
      {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, OutputFormat::same, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, OutputFormat::same, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, OutputFormat::same, SF_FORMAT_WAV | SF_FORMAT_PCM_32},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, OutputFormat::same, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, OutputFormat::same, SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
      {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, OutputFormat::same,
       SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"pcm24.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, OutputFormat::same, SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
      {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, OutputFormat::same,
       SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, OutputFormat::same,
       SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      // Other containers on request: FLAC holds no floats, and goes to 24 bits.
      {"float2.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, OutputFormat::flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"pcm16b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, OutputFormat::flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"pcm24b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, OutputFormat::wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, OutputFormat::wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.format = c.output;
    // Rows that keep the format run at 44.1 kHz and rows that convert at 48 kHz, so a converter
    // that forced one fixed rate would fail one of the two groups.
    const std::string source =
        stereo_tone(c.name, c.format, 0.1, c.output == OutputFormat::same ? 44100 : 48000);
    const RenderResult result = render(source, output.path());
    ASSERT_TRUE(result.ok()) << result.failure->message;
    const SoundFile copy = read_sound_file(result.output);
    EXPECT_EQ(copy.info.format, c.expected_format);
    EXPECT_EQ(copy.info.samplerate, c.output == OutputFormat::same ? 44100 : 48000);
    EXPECT_EQ(copy.info.channels, 2);
    // The source is read back for its length instead of assuming three seconds, so for the Vorbis
    // row the copy is compared with what the decoder delivers.
    EXPECT_EQ(copy.info.frames, read_sound_file(source).info.frames);
    // The title is compared for WAV and FLAC copies; the AIFF rows check shape and loudness
    // without it.
    if (c.expected_format != (SF_FORMAT_AIFF | SF_FORMAT_PCM_16) &&
        c.expected_format != (SF_FORMAT_AIFF | SF_FORMAT_PCM_24)) {
      EXPECT_EQ(copy.title, "Take three");
    }
    // -20 dBFS, -26 dBFS: about -21.4 LUFS, brought up by 5.4 dB.
    EXPECT_FALSE(result.plan->ceiling_limited);
    EXPECT_NEAR(result.after->lufs, -16.0, kLosslessLoudnessTolerance);
    // Compares the measured change with the planned gain, apart from the target: an error in the
    // applied gain shows here even when the result is still within the loudness tolerance.
    EXPECT_NEAR(result.after->lufs - result.before->lufs, result.plan->gain_db, 0.02);
    EXPECT_EQ(result.after->channel_true_peaks.size(), 2u);
  }
}

// Copies of an album's tracks all get the album's gain, so that they keep
// their levels to each other: each lands at its own loudness plus that gain,
// and is checked against that plan, not the target.
TEST_F(RenderCopyTest, AnAlbumsTracksGetTheAlbumsGainAndLandWhereTheirOwnLoudnessTakesThem) {
  // Amplitudes of 0.1 and 0.01 put the tracks 20 dB apart, more than the relative gate's 10 LU,
  // which the check on the album's loudness further down depends on.
  const std::string loud = stereo_tone("loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.1);
  const std::string quiet = stereo_tone("quiet.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.01);
  const audio::Analysis loud_measured = processor.analyse(loud);
  const audio::Analysis quiet_measured = processor.analyse(quiet);
  ASSERT_TRUE(loud_measured.result && quiet_measured.result);
  // These pointers look into the two analyses above, which must stay alive while the album is
  // computed.
  const audio::MeasurementResult* tracks[] = {&*loud_measured.result, &*quiet_measured.result};
  const audio::AlbumLoudness album = audio::album_loudness(tracks);
  options.album = AlbumLevels{album.integrated, album.true_peak};
  // The gain worked out independently of the renderer. Each render must plan exactly this value,
  // whichever track it is given.
  const double album_gain = options.target_lufs - album.integrated;
  for (const auto& [source, measured] : {std::pair{loud, &loud_measured}, std::pair{quiet, &quiet_measured}}) {
    SCOPED_TRACE(source);
    const RenderResult result = render(source, output.path());
    ASSERT_TRUE(result.ok()) << result.failure->message;
    EXPECT_DOUBLE_EQ(result.plan->gain_db, album_gain);
    // The planned loudness is the track's own plus the album's gain. A plan that normalised each
    // track separately would give -16 for both.
    EXPECT_DOUBLE_EQ(result.plan->planned_lufs, measured->result->lufs + album_gain);
    EXPECT_NEAR(result.after->lufs, measured->result->lufs + album_gain, kLosslessLoudnessTolerance);
  }
  // The quiet track lies under the album's relative gate: the album is the
  // loud track's loudness, and the quiet copy stays 20 dB under the target.
  EXPECT_NEAR(album.integrated, loud_measured.result->lufs, 1e-9);
  // The two tracks differ by 20 dB and the loud one lands on -16, so the quiet one lands near -36,
  // well under the -31 asked for here.
  EXPECT_LT(quiet_measured.result->lufs + album_gain, options.target_lufs - 15.0);

  // With the limiter on, a track whose own peaks stay clear is plain gain.
  options.limit = true;
  // The loop above has already written quiet.wav to this folder, so without this the render would
  // be refused as existing.
  options.replace_existing = true;
  const RenderResult limited = render(quiet, output.path());
  ASSERT_TRUE(limited.ok()) << limited.failure->message;
  EXPECT_FALSE(limited.plan->limited);
  EXPECT_FALSE(limited.limiter);
  EXPECT_NEAR(limited.after->lufs, quiet_measured.result->lufs + album_gain, kLosslessLoudnessTolerance);
}

// Recomputes each output sample from the input and the planned gain. Unlike a loudness check, this
// catches rounding twice, an unwanted dither or a clipped sample, none of which need move the
// loudness noticeably.
TEST_F(RenderCopyTest, PlainGainIsExact) {
  // Floating point: the copy holds input x gain, rounded once to float.
  // Integers of 24 and 32 bits: within one step. Overs above full scale stay.
  struct Case {
    const char* name;
    int format;
    double amplitude;
    double steps;  // full scale in steps; 0 for floating point
  };
  const Case cases[] = {
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.1, 0},
      {"overs.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1.5, 0},
      {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.1, 0x1p23},
      {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 0.1, 0x1p31},
      {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0.1, 0x1p23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overs: a ceiling above full scale, and a gain that raises them further.
    options.target_lufs = c.amplitude > 1.0 ? 2.0 : -16.0;
    // A 0.1 tone keeps the usual settings. At 1.5 the tone reads about +1.5 LUFS: a full-scale
    // tone on one channel reads about -3, the amplitude adds 3.5 dB and the second channel about 1
    // dB. A target of 2 then asks for some 0.5 dB more, and a ceiling of 9 dBTP leaves room for
    // it.
    options.ceiling_dbtp = c.amplitude > 1.0 ? 9.0 : -1.0;
    const std::string source = stereo_tone(c.name, c.format, c.amplitude);
    const RenderResult result = render(source, output.path());
    ASSERT_TRUE(result.ok()) << result.failure->message;
    const double gain = gain_of(result);
    const SoundFile in = read_sound_file(source);
    const SoundFile out = read_sound_file(result.output);
    // Must hold before the loop, which indexes both vectors by the input's length.
    ASSERT_EQ(in.samples.size(), out.samples.size());
    double worst = 0.0;
    double highest = 0.0;
    for (std::size_t i = 0; i < in.samples.size(); ++i) {
      if (c.steps == 0) {
        // The product is formed in double and rounded to float once, and must match to the bit. A
        // gain first rounded to float, or a float intermediate, could differ in the last place.
        ASSERT_EQ(static_cast<float>(out.samples[i]), static_cast<float>(in.samples[i] * gain)) << i;
      } else {
        // Turns the error into steps of the integer format: at 24 bits an error of 2^-24 times
        // 2^23 is 0.5.
        worst = std::max(worst, std::fabs(out.samples[i] - in.samples[i] * gain) * c.steps);
      }
      highest = std::max(highest, std::fabs(out.samples[i]));
    }
    // Half a step is the most that rounding to nearest can cause; the small addition allows for
    // the arithmetic of this check. Dither would exceed it. For the floating-point rows worst
    // stays 0, their check being the exact one in the loop.
    EXPECT_LE(worst, 0.5 + 1e-6);
    if (c.amplitude > 1.0) {
      // The input peaks near 1.5, so a higher peak in the copy shows that the values above full
      // scale were raised, not held at 1.0.
      EXPECT_GT(highest, 1.5);
    }
  }
}

// Sixteen bits is the case that matters: with any other gain the copy is dithered, and dither at
// zero gain would change samples that already fit the format exactly.
TEST_F(RenderCopyTest, ZeroGainCopiesSixteenBitsExactly) {
  const std::string source = stereo_tone("take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Taking the source's own measured loudness as the target makes the difference exactly zero, not
  // just small, as the equality on the gain below requires.
  options.target_lufs = processor.analyse(source).result->lufs;
  const RenderResult result = render(source, output.path());
  ASSERT_TRUE(result.ok()) << result.failure->message;
  EXPECT_EQ(result.plan->gain_db, 0.0);
  EXPECT_FALSE(result.dithered);
  EXPECT_EQ(read_sound_file(result.output).samples, read_sound_file(source).samples);
}

TEST_F(RenderCopyTest, SixteenBitCopiesGetTriangularDither) {
  // With TPDF dither the error of each sample (copy - input x gain, in
  // steps) has mean 0 and variance 1/4 (the dither's 1/6 plus the rounding's
  // 1/12) and stays within 1.5 steps, whatever fraction of a step the
  // exact value had. Plain rounding would give 1/12, and rectangular dither
  // a variance that depends on the fraction.
  const std::string source = sources.file("tone16.wav");
  // Ten seconds of mono give 480000 errors to sort into bins. At 997 Hz and 48 kHz the phase
  // repeats only after 48000 samples, so many different levels occur.
  write_sound_file(source, sine(997, 48000, 480000, {0.3}), 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // A gain other than zero, so that the products fall between the 16-bit steps and the copy gets
  // dithered.
  options.target_lufs = -13.7;
  const RenderResult result = render(source, output.path());
  ASSERT_TRUE(result.ok()) << result.failure->message;
  EXPECT_TRUE(result.dithered);
  const double gain = gain_of(result);
  const SoundFile in = read_sound_file(source);
  const SoundFile out = read_sound_file(result.output);
  constexpr int kBins = 8;
  double sum[kBins] = {}, squares[kBins] = {};
  std::size_t counts[kBins] = {};
  double worst = 0.0;
  for (std::size_t i = 0; i < in.samples.size(); ++i) {
    // Both values are put on the 16-bit scale, where one step is 1.0. The exact value still has
    // its fraction, and the copy's is a whole number.
    const double exact = in.samples[i] * gain * 32768.0;
    const double error = out.samples[i] * 32768.0 - exact;
    // Sorts by the fraction of a step: 100.3 gives 0.3 times 8, bin 2, and -2.25 gives 0.75, bin
    // 6, because floor goes down to -3. A tiny negative value can give a fraction that rounds to
    // 1.0, and the min keeps that inside the array.
    const int bin = std::min(kBins - 1, static_cast<int>((exact - std::floor(exact)) * kBins));
    sum[bin] += error;
    squares[bin] += error * error;
    ++counts[bin];
    worst = std::max(worst, std::fabs(error));
  }
  EXPECT_LE(worst, 1.5);
  for (int bin = 0; bin < kBins; ++bin) {
    SCOPED_TRACE(bin);
    // An even spread would put 60000 samples in each bin. With 20000 errors of variance 1/4 the
    // mean has a standard error of about 0.0035, so the 0.02 allowed below is more than five times
    // that.
    ASSERT_GT(counts[bin], 20000u);
    const double mean = sum[bin] / static_cast<double>(counts[bin]);
    const double variance = squares[bin] / static_cast<double>(counts[bin]) - mean * mean;
    // Checked per bin, not overall: undithered rounding has errors that depend on the fraction but
    // cancel across all fractions, so an overall mean would hide them.
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(variance, 0.25, 0.015);
  }
}

TEST_F(RenderCopyTest, TheBroadcastExtensionGoesAcrossToWavCopies) {
  // A WAV source with a version 2 broadcast extension: its identity and time
  // reference go across; its loudness values describe the source, so the
  // copy marks them unused (0x7fff). A FLAC copy has no place for it.
  const std::string source = sources.file("bwf.wav");
  {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    SF_BROADCAST_INFO broadcast{};
    std::snprintf(broadcast.description, sizeof broadcast.description, "Interview, take 3");
    std::snprintf(broadcast.originator, sizeof broadcast.originator, "Field recorder");
    // This field has room for exactly ten characters and no terminator, so it is filled with
    // memcpy and read back further down with an explicit length.
    std::memcpy(broadcast.origination_date, "2026-03-01", sizeof broadcast.origination_date);
    // The time reference counts samples since midnight: 172800000 at 48 kHz is 3600 seconds, one
    // hour.
    broadcast.time_reference_low = 172800000;
    broadcast.version = 2;
    // Version 2 stores levels in hundredths, so this is -23.00 LUFS and the peak below is -3.00
    // dBTP. Both differ from the unused mark, so the copy passes only if they were replaced.
    broadcast.loudness_value = -2300;
    broadcast.max_true_peak_level = -300;
    // libsndfile takes the extension only before audio is written, so this comes ahead of the
    // samples.
    ASSERT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &broadcast, sizeof broadcast), SF_TRUE);
    const std::vector<float> samples = sine(997, 48000, 2 * 48000, {0.1, 0.1});
    ASSERT_EQ(sf_writef_float(file, samples.data(), 2 * 48000), 2 * 48000);
    sf_close(file);
  }
  // Looks for a piece of text in any of the notes, so a render may add other notes without
  // breaking the test.
  const auto has_note = [](const RenderResult& result, const std::string& text) {
    return std::any_of(result.notes.begin(), result.notes.end(),
                       [&](const std::string& note) { return note.find(text) != std::string::npos; });
  };

  const RenderResult wav = render(source, output.path());
  ASSERT_TRUE(wav.ok()) << wav.failure->message;
  SF_INFO info{};
  SNDFILE* copy = sf_open(wav.output.c_str(), SFM_READ, &info);
  ASSERT_NE(copy, nullptr);
  SF_BROADCAST_INFO carried{};
  const int found = sf_command(copy, SFC_GET_BROADCAST_INFO, &carried, sizeof carried);
  // Closed before the assertion, which would leave the test with the handle open. The extension
  // has already been copied into carried.
  sf_close(copy);
  ASSERT_EQ(found, SF_TRUE);
  EXPECT_STREQ(carried.description, "Interview, take 3");
  EXPECT_STREQ(carried.originator, "Field recorder");
  EXPECT_EQ(std::string(carried.origination_date, 10), "2026-03-01");
  EXPECT_EQ(carried.time_reference_low, 172800000u);
  EXPECT_EQ(carried.version, 2);
  EXPECT_EQ(carried.loudness_value, 0x7fff);
  EXPECT_EQ(carried.max_true_peak_level, 0x7fff);
  EXPECT_TRUE(has_note(wav, "loudness values described the source's levels"));
  EXPECT_FALSE(has_note(wav, "no place for"));

  options.format = OutputFormat::flac;
  const RenderResult flac = render(source, output.path());
  ASSERT_TRUE(flac.ok()) << flac.failure->message;
  EXPECT_TRUE(has_note(flac, "the copy's format has no place for the source's broadcast extension (bext)"));
}

TEST_F(RenderCopyTest, TheHighestChannelsTruePeakHoldsTheGain) {
  // Left: fs/4 at 45 degrees, samples at 0.354, true peak 0.5 (-6.0 dBTP).
  // Right: 1 kHz with samples up to 0.4 (-8.0 dBTP): the loudest channel by
  // its samples, but not the highest true peak.
  const std::size_t frames = 3 * 48000;
  std::vector<float> samples(2 * frames);
  const std::vector<float> left = sine(12000, 48000, frames, {0.5}, std::acos(-1.0) / 4);
  const std::vector<float> right = sine(1000, 48000, frames, {0.4});
  for (std::size_t f = 0; f < frames; ++f) {
    // Interleaves the two mono tones, left first.
    samples[2 * f] = left[f];
    samples[2 * f + 1] = right[f];
  }
  const std::string source = sources.file("sharp.wav");
  write_sound_file(source, samples, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // High enough that loudness alone would ask for more gain than the ceiling permits, so the
  // ceiling decides.
  options.target_lufs = 2.0;
  const RenderResult result = render(source, output.path());
  ASSERT_TRUE(result.ok()) << result.failure->message;
  EXPECT_TRUE(result.plan->ceiling_limited);
  EXPECT_NEAR(*result.before->true_peak, 20 * std::log10(0.5), 0.01);
  // The ceiling permits -1.0 + 6.02 = 5.02 dB. A gain taken from the highest sample, 0.4 on the
  // right, would be 6.96 dB and would bring the left channel's true peak to about +0.9 dBTP.
  EXPECT_NEAR(result.plan->gain_db, -1.0 - 20 * std::log10(0.5), 0.01);
  EXPECT_NEAR(*result.after->true_peak, -1.0, 0.01);
  EXPECT_NEAR(result.after->lufs, result.plan->planned_lufs, kLosslessLoudnessTolerance);
}

TEST_F(RenderCopyTest, NamesNeverReplaceWithoutAskingAndNeverTheSource) {
  const std::string source = stereo_tone("take 3.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  // Kept to show at the end that none of the four renders changed the source.
  const std::string source_bytes = testing::read_file(source);

  // In the source's own folder, under any spelling of it: the target as a suffix.
  RenderResult own = render(source, sources.path() / "." / "");
  ASSERT_TRUE(own.ok()) << own.failure->message;
  // The minus in the suffix is the character U+2212, not a hyphen, so a lookup with a plain hyphen
  // would not find the file.
  EXPECT_EQ(own.output.filename().string(), "take 3 (\u221216 LUFS).wav");

  // Elsewhere: the source's name; an existing file stays unless replacing was asked for.
  testing::write_file(output.file("take 3.wav"), "not audio");
  RenderResult refused = render(source, output.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure->kind, RenderFailureKind::exists);
  EXPECT_EQ(testing::read_file(output.file("take 3.wav")), "not audio");
  options.replace_existing = true;
  RenderResult replaced = render(source, output.path());
  ASSERT_TRUE(replaced.ok()) << replaced.failure->message;
  EXPECT_EQ(read_sound_file(output.file("take 3.wav")).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

  // A destination that is the source itself is refused even then.
  TempFolder linked;
  // A link with the source's name in another folder: the paths differ but lead to the same file.
  // Comparing paths as text would miss this, and replace_existing is still on from the step above.
  fs::create_symlink(source, linked.path() / "take 3.wav");
  RenderResult itself = render(source, linked.path());
  ASSERT_FALSE(itself.ok());
  EXPECT_EQ(itself.failure->kind, RenderFailureKind::exists);
  EXPECT_NE(itself.failure->message.find("the source itself"), std::string::npos);
  EXPECT_EQ(testing::read_file(source), source_bytes);
  // Only the link remains, so the refusal left no hidden partial copy beside it.
  EXPECT_EQ(names_in(linked.path()), std::set<std::string>{"take 3.wav"});
  EXPECT_EQ(names_in(sources.path()), (std::set<std::string>{"take 3.wav", "take 3 (\u221216 LUFS).wav"}));
}

// Each block makes the render fail in a different way and then lists the folder, hidden names
// included. The blocks share the source and, except where they make a folder of their own, the
// output folder, which each one must leave empty for the next.
TEST_F(RenderCopyTest, FailuresLeaveNothingBehind) {
  const std::string source = sources.file("long.wav");
  write_sound_file(source, sine(997, 48000, 10 * 48000, {0.1, 0.1}), 2, 48000,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_24);

  {
    SCOPED_TRACE("a full disk");
    // By default this signal ends the process when a write passes the size limit. Ignored, the
    // write fails with an error that the renderer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    // The 24-bit stereo copy needs 10 x 48000 x 6 = 2880000 bytes, so it fails part way, after
    // data has been written. Only the soft limit is lowered, because a process without privileges
    // could not raise the hard one again.
    limited.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const RenderResult result = render(source, output.path());
    // Restored before the result is checked: a failed assertion leaves the test, and the limit
    // would then apply to whatever the process writes next.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, RenderFailureKind::failed);
    EXPECT_TRUE(names_in(output.path()).empty());
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("a full tmpfs");
    // A file system with room for a third of the copy, for a WAV copy written
    // here and for an MP3 copy that FFmpeg encodes.
    TempFolder parent;
    const fs::path folder = parent.path() / "small";
    fs::create_directory(folder);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const std::string mp3 = sources.file("long.mp3");
    // Four minutes at 128 kbit/s are about 3.8 MB, well over the 1 MB file system. The MP3 source
    // itself lies in the sources folder, outside it.
    testing::run_ffmpeg("-f lavfi -i \"anoisesrc=c=pink:r=44100:a=0.2:d=240:seed=5\" -ac 2 -c:a libmp3lame "
                        "-b:a 128k \"" + mp3 + "\"");
    const RenderResult wav = render(source, folder);
    const RenderResult encoded = render(mp3, folder);
    // Listed while the file system is still mounted. After the unmount the path shows the empty
    // directory underneath, and the check would pass whatever the render had left. The assertions
    // wait until after the unmount, so a failure does not leave the mount in place.
    const std::set<std::string> left = names_in(folder);
    ::umount(folder.c_str());
    for (const RenderResult* result : {&wav, &encoded}) {
      ASSERT_FALSE(result->ok()) << result->source;
      EXPECT_EQ(result->failure->kind, RenderFailureKind::failed) << result->failure->message;
      EXPECT_NE(result->failure->message.find("No space left on device"), std::string::npos)
          << result->failure->message;
    }
    EXPECT_TRUE(left.empty());
  }
  {
    SCOPED_TRACE("stopped while writing");
    // Stops as soon as the hidden copy has data.
    const audio::Interruption stop(
        [&] {
          for (const auto& entry : fs::directory_iterator(output.path())) {
            if (entry.file_size() > 0) return true;
          }
          return false;
        },
        "cancelled");
    const RenderResult result = render(source, output.path(), stop);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, RenderFailureKind::interrupted);
    EXPECT_TRUE(names_in(output.path()).empty());
  }
  {
    SCOPED_TRACE("a read-only folder");
    TempFolder parent;
    const fs::path folder = parent.path() / "read-only";
    fs::create_directory(folder);
    bool mounted = false;
    if (::geteuid() == 0) {
      // Root writes through permissions: a read-only file system refuses it.
      mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
      // The skip leaves the test at once. This is the last block, so no other check is lost with
      // it.
      if (!mounted) GTEST_SKIP() << "no read-only tmpfs for root here";
    } else {
      // Read and execute let the test list and enter the folder; without write permission no file
      // can be created in it.
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const RenderResult result = render(source, folder);
    // As with the full tmpfs, the listing comes before the unmount and the assertions after it.
    const std::set<std::string> left = names_in(folder);
    if (mounted) ::umount(folder.c_str());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, RenderFailureKind::failed);
    EXPECT_NE(result.failure->message.find("cannot create a copy in"), std::string::npos)
        << result.failure->message;
    EXPECT_TRUE(left.empty());
  }
}

TEST_F(RenderCopyTest, ACopyThatMissesItsPlanIsKeptUnderAnotherName) {
  // A 16-bit file pushed 7 dB over full scale by a ceiling above it clips,
  // and lands far below its plan.
  const std::string source = sources.file("hot.wav");
  write_sound_file(source, sine(997, 48000, 3 * 48000, {0.9, 0.9}), 2, 48000,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The source reads about -0.9 LUFS, so the plan raises it by some 6.9 dB, and the 0.9 peaks
  // would reach about 2.0. Sixteen bits end at 1.0, so the tops are cut off.
  options.target_lufs = 6.0;
  options.ceiling_dbtp = 6.0;
  const RenderResult result = render(source, output.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, RenderFailureKind::missed_plan);
  EXPECT_GT(result.clipped_samples, 0u);
  // The copy is kept for inspection, but its name no longer ends in .wav, and the name a good copy
  // would have had stays free.
  EXPECT_EQ(result.output, output.path() / "hot.wav.failed-check");
  EXPECT_NE(result.failure->message.find("against the planned"), std::string::npos)
      << result.failure->message;
  EXPECT_EQ(names_in(output.path()), std::set<std::string>{"hot.wav.failed-check"});
}

TEST_F(RenderCopyTest, UnmeasurableSourcesWriteNothing) {
  const std::string silent = sources.file("silent.wav");
  // One second of digital silence: no block passes the loudness measurement's absolute gate, so
  // there is no loudness to work out a gain from.
  write_sound_file(silent, std::vector<float>(48000, 0.0f), 1, 48000);
  const RenderResult nothing = render(silent, output.path());
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.failure->kind, RenderFailureKind::not_measured);
  EXPECT_TRUE(nothing.failure->message.starts_with("cannot be normalised: ")) << nothing.failure->message;
  EXPECT_TRUE(names_in(output.path()).empty());
}

// Removal takes two conditions, a name of the form partial_copy_name makes and sufficient age. The
// four files cover them: stale meets both, fresh has the name but not the age, and the other two
// have the age but not the name.
TEST_F(RenderCopyTest, StaleHiddenCopiesOfOursAreRemoved) {
  const std::string stale = partial_copy_name("a.wav", ".wav", 1);
  const std::string fresh = partial_copy_name("b.wav", ".wav", 2);
  for (const std::string& name : {stale, fresh, std::string(".a.wav.part"), std::string("take.wav")}) {
    testing::write_file(output.file(name), "x");
  }
  // The pair holds the access and modification times, both set back 3600 seconds, well past the
  // ten minutes used below. The fresh file is left out of the loop and keeps its present time.
  const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const std::string& name : {stale, std::string(".a.wav.part"), std::string("take.wav")}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, output.file(name).c_str(), an_hour_ago, 0), 0);
  }
  std::vector<std::string> problems;
  const auto removed = remove_stale_partial_copies(output.path(), std::chrono::minutes(10), problems);
  // The return value lists what was removed, as full paths. Files passed over are not reported as
  // problems either.
  EXPECT_EQ(removed, std::vector<fs::path>{output.path() / stale});
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(names_in(output.path()), (std::set<std::string>{fresh, ".a.wav.part", "take.wav"}));
}

}  // namespace
}  // namespace tavrel::render
