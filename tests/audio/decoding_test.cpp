// Decoding: which path each name takes, what each path delivers, and the
// failures with their kinds and words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/decoding/ffmpeg_front_end.hpp"
#include "audio/grids/fourier_resampler.hpp"
#include "audio_files.hpp"
#include "test_support.hpp"
#include "base/failure.hpp"

namespace tavrel::audio {
namespace {

using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::write_sound_file;

class DecodingTest : public ::testing::Test {
 protected:
  void SetUp() override { load_audio_processor_module(); }
  void TearDown() override { FRONT_END_AVAILABLE = front_end_built(); }

  // The failure that read_audio_file raises for `path`.
  Failure failure_of(const std::string& path) {
    try {
      processor.read_audio_file(path);
    } catch (const Failure& failure) {
      return failure;
    }
    ADD_FAILURE() << "read_audio_file(" << path << ") did not fail";
    return OtherFailure("no failure");
  }

  // Why compressed decoding cannot be tried here, or empty.
  static std::string without_ffmpeg() {
    if (!front_end_built()) return "built without the compressed-audio front end";
    if (!testing::ffmpeg_program()) return "FFmpeg is not installed";
    return "";
  }

  TempFolder folder;
  AudioProcessor processor;
};

TEST(AudioFileExtension, TakesTheLastDotOfTheFinalComponentLowerCased) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"song.wav", ".wav"},          {"/music/SONG.WAV", ".wav"},
      {"take.Flac", ".flac"},        {"x.tar.flac", ".flac"},
      {"a/b.c/track.MP3", ".mp3"},   {"noextension", ""},
      {".wav", ""},                  {"..flac", ""},
      {"/music/.wav", ""},           {"folder.wav/name", ""},
      {"folder.wav/", ""},           {"name.", "."},
      {"...", ""},                   {"..hidden.ogg", ".ogg"},
      {"", ""},                      {"weird.MP3.txt", ".txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_file_extension(c.path), c.extension) << c.path;
  }
}

TEST_F(DecodingTest, RefusesOtherExtensionsAsValueFailures) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"notes.txt", "Unsupported audio format: .txt"},
      {"notes.TXT", "Unsupported audio format: .txt"},
      {"clip.wma", "Unsupported audio format: .wma"},
      {"noextension", "Unsupported audio format: "},
      {".wav", "Unsupported audio format: "},
      {"..flac", "Unsupported audio format: "},
      {"name.", "Unsupported audio format: ."},
  };
  for (const auto& c : cases) {
    // The file exists and holds real audio: only the name decides.
    std::string path = folder.file(c.name);
    write_sound_file(folder.file("real.wav"), {0.5f, -0.5f}, 1, 48000);
    std::filesystem::copy_file(folder.file("real.wav"), path,
                               std::filesystem::copy_options::overwrite_existing);
    Failure failure = failure_of(path);
    EXPECT_EQ(failure.kind(), FailureKind::value) << c.name;
    EXPECT_STREQ(failure.what(), c.message) << c.name;
  }
  // A dot in a folder name never counts.
  std::filesystem::create_directory(folder.file("album.wav"));
  Failure failure = failure_of(folder.file("album.wav/track"));
  EXPECT_EQ(failure.kind(), FailureKind::value);
  EXPECT_STREQ(failure.what(), "Unsupported audio format: ");
}

TEST_F(DecodingTest, SndfileNamesDeliverTheWrittenSamplesInShape) {
  struct Case {
    const char* name;
    int format;
    int channels;
    int rate;
  } cases[] = {
      {"mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000},
      {"stereo.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100},
      {"six.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 96000},
      {"x.tar.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 22050},
      {"upper.Flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 48000},
      // FLAC content under a .wav name: libsndfile goes by the content.
      {"flac-inside.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000},
      {"song.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000},
      {"song.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Values that 16-bit PCM holds exactly, full scale included.
    std::vector<float> samples;
    for (int f = 0; f < 37; ++f) {
      for (int ch = 0; ch < c.channels; ++ch) {
        samples.push_back(static_cast<float>((f * 997 + ch * 4099) % 65536 - 32768) / 32768.0f);
      }
    }
    std::string path = folder.file(c.name);
    write_sound_file(path, samples, c.channels, c.rate, c.format);
    AudioBlock block = processor.read_audio_file(path);
    EXPECT_EQ(block.channels, c.channels);
    EXPECT_EQ(block.frames, 37u);
    EXPECT_EQ(block.sample_rate, c.rate);
    EXPECT_EQ(std::vector<float>(block.samples.begin(), block.samples.end()), samples);
  }
}

TEST_F(DecodingTest, OggVorbisDecodesThroughSndfile) {
  std::string path = folder.file("tone.ogg");
  write_sound_file(path, testing::sine(440, 44100, 44100, {0.5, 0.5}), 2, 44100,
                   SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  AudioBlock block = processor.read_audio_file(path);
  EXPECT_EQ(block.channels, 2);
  EXPECT_EQ(block.sample_rate, 44100);
  EXPECT_EQ(block.frames, 44100u);
}

TEST_F(DecodingTest, EmptyFileGivesABlockWithNoRows) {
  std::string path = folder.file("empty.wav");
  write_sound_file(path, {}, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  AudioBlock block = processor.read_audio_file(path);
  EXPECT_EQ(block.frames, 0u);
  EXPECT_EQ(block.channels, 2);
  EXPECT_TRUE(block.samples.empty());
}

TEST_F(DecodingTest, UndecodableSndfileNameIsAnOtherFailureWithLibsndfilesText) {
  std::string path = folder.file("junk.wav");
  std::ofstream(path) << "this is not a sound file at all, just text";
  Failure failure = failure_of(path);
  EXPECT_EQ(failure.kind(), FailureKind::other);
  EXPECT_STRNE(failure.what(), "");
}

TEST(PcmScaling, ScalesEachWidthToFullScaleAtOne) {
  auto bytes = [](std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    int width;
    std::vector<float> expected;
  } cases[] = {
      {"1 byte: 0, 128, 255", bytes({0, 128, 255}), 1, {-1.0f, 0.0f, 0.9921875f}},
      {"2 bytes: -32768, 32767, 0, -1", bytes({0x00, 0x80, 0xff, 0x7f, 0, 0, 0xff, 0xff}), 2,
       {-1.0f, 0.999969482421875f, 0.0f, -1.0f / 32768}},
      // 2147483647 becomes 2147483648.0f before the division: exactly 1.0.
      {"4 bytes: min, max, 65536",
       bytes({0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0x7f, 0, 0, 1, 0}), 4,
       {-1.0f, 1.0f, 1.0f / 32768}},
  };
  for (const auto& c : cases) {
    const SampleVector scaled = scale_pcm_samples(c.bytes, c.width);
    EXPECT_EQ(std::vector<float>(scaled.begin(), scaled.end()), c.expected) << c.what;
  }
  EXPECT_THROW(scale_pcm_samples(bytes({1, 2, 3}), 3), ValueFailure);
  EXPECT_THROW(scale_pcm_samples(bytes({1, 2, 3}), 2), ValueFailure);
}

TEST(PcmPieces, TakeAStreamCutAnyWayIntoWholePiecesAndGiveThemBack) {
  std::vector<std::byte> stream(1000);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::byte>(i * 7);
  // Pieces of 96 bytes (a whole number of 6-byte frames), filled from reads
  // of any size: every piece but the last is full.
  for (std::size_t cut : {std::size_t{1}, std::size_t{95}, std::size_t{96}, std::size_t{250}, std::size_t{1000}}) {
    PcmPieces pieces(96);
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      pieces.append(stream.data() + at, std::min(cut, stream.size() - at));
    }
    EXPECT_EQ(pieces.size(), stream.size()) << cut;
    EXPECT_EQ(pieces.piece_count(), 11u) << cut;
    for (std::size_t i = 0; i + 1 < pieces.piece_count(); ++i) EXPECT_EQ(pieces.piece(i).size(), 96u) << cut;
    EXPECT_EQ(pieces.joined(), stream) << cut;
    EXPECT_EQ(pieces.held(), 11u * 96u) << cut;
    pieces.give_back(0);
    EXPECT_TRUE(pieces.piece(0).empty());
    EXPECT_EQ(pieces.held(), 10u * 96u);
    EXPECT_EQ(pieces.joined(), std::vector<std::byte>(stream.begin() + 96, stream.end()));
  }
}

TEST_F(DecodingTest, CompressedNamesGoToFFmpegWhichReadsTheContent) {
  if (!without_ffmpeg().empty()) GTEST_SKIP() << without_ffmpeg();
  // 16-bit WAV content under .mp3 and .AAC names: FFmpeg identifies it, and
  // its 32-bit output scales back to the very same values.
  std::vector<float> samples;
  for (int f = 0; f < 1001; ++f) {
    samples.push_back(static_cast<float>((f * 7919) % 65536 - 32768) / 32768.0f);
    samples.push_back(static_cast<float>((f * 104729) % 65536 - 32768) / 32768.0f);
  }
  for (const char* name : {"wave-inside.mp3", "WAVE-INSIDE.AAC", "wave inside -i x.m4a"}) {
    std::string path = folder.file(name);
    write_sound_file(path, samples, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    AudioBlock block = processor.read_audio_file(path);
    EXPECT_EQ(block.channels, 2) << name;
    EXPECT_EQ(block.sample_rate, 44100) << name;
    EXPECT_EQ(block.frames, 1001u) << name;
    EXPECT_EQ(std::vector<float>(block.samples.begin(), block.samples.end()), samples) << name;
  }
}

TEST_F(DecodingTest, CompressedFilesDecodeInTheirShape) {
  if (!without_ffmpeg().empty()) GTEST_SKIP() << without_ffmpeg();
  // Each channel carries its own level, so order and shape both show.
  struct Case {
    const char* name;
    const char* codec;
    std::vector<double> levels;
    int rate;
  } cases[] = {
      {"mono.mp3", "libmp3lame", {0.5}, 44100},
      {"stereo.m4a", "aac", {0.2, 0.6}, 48000},
      {"six.aac", "aac", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int channels = static_cast<int>(c.levels.size());
    std::string source = folder.file("source.wav");
    write_sound_file(source, testing::sine(100, c.rate, static_cast<std::size_t>(c.rate), c.levels),
                     channels, c.rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::string path = folder.file(c.name);
    testing::run_ffmpeg("-i " + source + " -c:a " + c.codec + " " + path);
    AudioBlock block = processor.read_audio_file(path);
    EXPECT_EQ(block.channels, channels);
    EXPECT_EQ(block.sample_rate, c.rate);
    EXPECT_GE(block.frames, static_cast<std::size_t>(c.rate));
    EXPECT_EQ(block.samples.size(), block.frames * static_cast<std::size_t>(channels));
    // The sine's amplitude, from the RMS of the middle half (clear of the
    // codec's start and end).
    for (int ch = 0; ch < channels; ++ch) {
      double sum = 0;
      const std::size_t from = block.frames / 4, to = 3 * block.frames / 4;
      for (std::size_t f = from; f < to; ++f) sum += block.at(f, ch) * block.at(f, ch);
      double amplitude = std::sqrt(2 * sum / static_cast<double>(to - from));
      double level = c.levels[static_cast<std::size_t>(ch)];
      EXPECT_NEAR(amplitude, level, 0.1 * level) << "channel " << ch;
    }
  }
}

TEST_F(DecodingTest, FFmpegIsLookedUpOnThePathAtEveryDecode) {
  if (!without_ffmpeg().empty()) GTEST_SKIP() << without_ffmpeg();
  std::string path = folder.file("tone.mp3");
  testing::run_ffmpeg("-f lavfi -i sine=frequency=440:duration=0.5 -c:a libmp3lame " + path);
  std::filesystem::create_directory(folder.file("empty-bin"));
  std::filesystem::create_directory(folder.file("avconv-bin"));
  std::filesystem::create_symlink(*testing::ffmpeg_program(), folder.file("avconv-bin/avconv"));
  // A file named ffmpeg that may not be run does not count.
  std::ofstream(folder.file("empty-bin/ffmpeg")) << "#!/bin/sh\n";

  {
    ScopedEnvironment path_variable("PATH", folder.file("empty-bin"));
    Failure failure = failure_of(path);
    EXPECT_EQ(failure.kind(), FailureKind::other);
    EXPECT_STREQ(failure.what(),
                 "FFmpeg not found. MP3/M4A/AAC support requires FFmpeg. Install it with: sudo "
                 "apt install ffmpeg");
  }
  {
    ScopedEnvironment path_variable("PATH", folder.file("empty-bin") + ":" + folder.file("avconv-bin"));
    AudioBlock block = processor.read_audio_file(path);
    EXPECT_EQ(block.channels, 1);
    EXPECT_GT(block.frames, 0u);
  }
  // WAV and FLAC never need it.
  ScopedEnvironment path_variable("PATH", folder.file("empty-bin"));
  write_sound_file(folder.file("plain.wav"), {0.25f}, 1, 48000);
  EXPECT_EQ(processor.read_audio_file(folder.file("plain.wav")).frames, 1u);
}

TEST_F(DecodingTest, DamagedCompressedFileCarriesFFmpegsOwnWords) {
  if (!without_ffmpeg().empty()) GTEST_SKIP() << without_ffmpeg();
  for (const char* name : {"damaged.m4a", "DAMAGED.M4A"}) {
    std::string path = folder.file(name);
    std::ofstream(path) << "\x00\x00\x00\x18" "ftypM4A  this file was cut short";
    Failure failure = failure_of(path);
    EXPECT_EQ(failure.kind(), FailureKind::other);
    const std::string prefix =
        "Failed to read .m4a file. Ensure FFmpeg is installed: sudo apt install ffmpeg. Error: ";
    std::string message = failure.what();
    ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_NE(message.find("Invalid data found"), std::string::npos) << message;
  }
}

TEST_F(DecodingTest, StalledOrAbandonedDecoderIsEndedAndReaped) {
  if (!front_end_built()) GTEST_SKIP() << "built without the compressed-audio front end";
  // Stand-ins for a decoder that hangs: one stops itself after the start of
  // its WAVE header, one sleeps without a word. Each notes its process id.
  const std::string stops = folder.file("stops");
  std::ofstream(stops) << "#!/bin/sh\necho $$ > " << folder.file("stops.pid")
                       << "\nprintf 'RIFF\\377\\377\\377\\377WAVE'\nkill -STOP $$\n";
  const std::string sleeps = folder.file("sleeps");
  std::ofstream(sleeps) << "#!/bin/sh\necho $$ > " << folder.file("sleeps.pid") << "\nexec sleep 600\n";
  for (const auto& program : {stops, sleeps}) {
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  const std::string input = folder.file("any.mp3");
  std::ofstream(input) << "not read by the stand-ins";
  auto pid_of = [&](const std::string& program) {
    std::ifstream in(program + ".pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  };

  struct Case {
    std::string program;
    DecodeWatch watch;
    std::string message;
  } cases[] = {
      {stops, {{}, {}, std::chrono::milliseconds(1000)}, "FFmpeg delivered no audio for 1 s and was ended"},
      {sleeps, {{}, {}, std::chrono::milliseconds(1000)}, "FFmpeg delivered no audio for 1 s and was ended"},
      {sleeps,
       {Interruption([n = 0]() mutable { return ++n > 3; }, "the client went away"), {}, kDecoderStallLimit},
       "the client went away"},
  };
  for (auto& c : cases) {
    try {
      decode_with_ffmpeg(c.program, input, c.watch);
      ADD_FAILURE() << c.program << " gave a result";
    } catch (const OtherFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
    // The child was ended and reaped: its process id names no process.
    const pid_t pid = pid_of(c.program);
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << c.program << " still runs as " << pid;
  }
}

TEST_F(DecodingTest, FFmpegRunsWithTheFileAloneAndNothingInherited) {
  if (!front_end_built()) GTEST_SKIP() << "built without the compressed-audio front end";
  // A stand-in FFmpeg that reports what it was given and fails, so its
  // report comes back as the failure's text.
  std::filesystem::create_directory(folder.file("bin"));
  std::string fake = folder.file("bin/ffmpeg");
  std::ofstream(fake) << "#!/bin/sh\n"
                         "echo \"input=$6 stdin=$(/bin/readlink /proc/$$/fd/0) fds=$(/bin/ls /proc/$$/fd | /usr/bin/tr '\\n' ' ')\" >&2\n"
                         "exit 3\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // A descriptor without FD_CLOEXEC, as the HTTP server's sockets are.
  int leaked = ::dup2(::open("/dev/zero", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);

  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(folder.path());
  std::string message;
  {
    ScopedEnvironment path_variable("PATH", folder.file("bin"));
    message = failure_of("-i name;$(id).MP3").what();
  }
  std::filesystem::current_path(cwd);
  ::close(leaked);

  // A relative name arrives as "file:" and its absolute path, one argument.
  EXPECT_NE(message.find("input=file:" + folder.file("-i name;$(id).MP3") + " "),
            std::string::npos) << message;
  EXPECT_NE(message.find("stdin=/dev/null"), std::string::npos) << message;
  EXPECT_NE(message.find("fds=0 1 "), std::string::npos) << message;
  EXPECT_EQ(message.find(" 57 "), std::string::npos) << message;
  EXPECT_TRUE(message.starts_with("Failed to read .mp3 file.")) << message;
}

TEST_F(DecodingTest, WithoutTheFrontEndOnlyCompressedFilesFail) {
  FRONT_END_AVAILABLE = false;
  std::string mp3 = folder.file("song.mp3");
  write_sound_file(mp3, {0.5f}, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  Failure failure = failure_of(mp3);
  EXPECT_EQ(failure.kind(), FailureKind::other);
  std::string message = failure.what();
  EXPECT_NE(message.find("MP3/M4A/AAC support requires it"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("use WAV/FLAC files instead.")) << message;

  std::string wav = folder.file("song.wav");
  write_sound_file(wav, {0.5f}, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const AudioBlock block = processor.read_audio_file(wav);
  EXPECT_EQ(std::vector<float>(block.samples.begin(), block.samples.end()), std::vector<float>{0.5f});
}


// Peak memory of this process so far, in MB (each test runs in a process
// of its own).
double peak_memory_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

TEST_F(DecodingTest, AHeaderClaimingAFortuneCostsOnlyWhatTheFileHolds) {
  // A second of FLAC whose header claims 10^9 frames (36 bits of total
  // samples in STREAMINFO), as .flac and as the same bytes named .wav.
  const std::string flac = (folder.path() / "liar.flac").string();
  std::vector<float> samples(48000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * static_cast<float>(std::sin(0.05 * i));
  write_sound_file(flac, samples, 2, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::string bytes;
  {
    std::ifstream in(flac, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  const std::uint64_t claim = 1000000000;
  bytes[21] = static_cast<char>((static_cast<unsigned char>(bytes[21]) & 0xF0) | ((claim >> 32) & 0x0F));
  for (int b = 0; b < 4; ++b) bytes[22 + b] = static_cast<char>((claim >> (8 * (3 - b))) & 0xFF);
  const std::string renamed = (folder.path() / "liar.wav").string();
  for (const std::string& path : {flac, renamed}) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const double before = peak_memory_mb();
  for (const std::string& path : {flac, renamed}) {
    const AudioBlock block = processor.read_audio_file(path);
    EXPECT_EQ(block.frames, 48000u) << path;
    EXPECT_EQ(block.channels, 2) << path;
  }
  EXPECT_LT(peak_memory_mb() - before, 100.0);
}

TEST_F(DecodingTest, ChannelsTheMeterCannotWeighAreRefusedBeforeDecoding) {
  // 1,024 channels of 16-bit samples: about 900 KB of file that would
  // decode to four times as much and more.
  const std::string path = (folder.path() / "wide.wav").string();
  write_sound_file(path, std::vector<float>(440 * 1024, 0.1f), 1024, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  testing::ConsoleCapture console;
  EXPECT_FALSE(processor.calculate_lufs(path));
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0],
            "Value error processing " + path +
                ": Cannot measure loudness of 1024 channels: the meter weights 1 to 6 channels (up to L R C LFE Ls Rs)");
}

TEST_F(DecodingTest, OversAboveFullScaleSurviveCompressedDecoding) {
  if (const std::string why = without_ffmpeg(); !why.empty()) GTEST_SKIP() << why;
  // A full-scale square wave: lossy coding rings past full scale. The exact
  // true peak of the float decode (FFmpeg's own, read as raw floats) is the
  // reference; a decode through integers would clip it to 0 dBTP.
  std::vector<float> square(48000 * 3);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? -1.0f : 1.0f;
  write_sound_file(folder.file("square.wav"), square, 1, 48000);
  for (const char* extension : {".mp3", ".m4a"}) {
    SCOPED_TRACE(extension);
    const std::string coded = folder.file(std::string("square") + extension);
    testing::run_ffmpeg("-i " + folder.file("square.wav") + (std::string(extension) == ".mp3" ? " -b:a 192k " : " -c:a aac -b:a 192k ") + coded);
    const std::string raw = folder.file("decoded.f32");
    testing::run_ffmpeg("-i " + coded + " -f f32le -acodec pcm_f32le -ac 1 " + raw);
    std::vector<float> decoded(std::filesystem::file_size(raw) / sizeof(float));
    std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(decoded.data()),
                                              static_cast<std::streamsize>(decoded.size() * sizeof(float)));
    const double exact = 20 * std::log10(oversampled_peak(decoded, 4));
    ASSERT_GT(exact, 0.1) << "the encoder made no overs to keep";
    const std::optional<MeasurementResult> measured = processor.calculate_lufs(coded);
    ASSERT_TRUE(measured && measured->true_peak);
    EXPECT_NEAR(*measured->true_peak, exact, 0.1);
  }
}

}  // namespace
}  // namespace tavrel::audio
