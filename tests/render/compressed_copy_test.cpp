// Copies of compressed files: MP3 and AAC decoded by FFmpeg, and lossy copies
// encoded again with the source's codec at its bitrate, measured again like
// every copy, their tags carried and their stale loudness tags left out.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio_files.hpp"
#include "render/render_copy.hpp"
#include "test_support.hpp"

namespace tavrel::render {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The set sorts the names, as a directory is listed in no fixed order. Names with a leading dot
// are listed too, so a hidden partial copy left behind would show up in the comparisons.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What ffprobe says of a file's first audio stream and its tags.
nlohmann::json probe(const fs::path& file) {
  // Needs ffprobe on the PATH, since the search result is dereferenced unchecked. The "file:"
  // prefix keeps a colon in a path from being read as a protocol.
  testing::Child child(*audio::find_executable("ffprobe"),
                       {"-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=codec_name,sample_rate,channels,bit_rate:format=bit_rate:format_tags:stream_tags",
                        "-of", "json", "file:" + file.string()});
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. If
  // ffprobe fails, its error text is reported before parsing is tried.
  EXPECT_EQ(child.wait(), 0) << child.err();
  return nlohmann::json::parse(child.out());
}

// A tag's value in ffprobe's answer, looked up without regard to case, in the
// container's tags or the stream's (Ogg keeps them on the stream).
std::string tag_of(const nlohmann::json& probed, const std::string& name) {
  // These point into probed and copy nothing. The container's tags go in first, so they win when
  // both places hold the name.
  std::vector<const nlohmann::json*> stores;
  if (probed.contains("format") && probed.at("format").contains("tags")) {
    stores.push_back(&probed.at("format").at("tags"));
  }
  // The check for an empty list must come before at(0), which throws when there is no stream.
  if (probed.contains("streams") && !probed.at("streams").empty() && probed.at("streams").at(0).contains("tags")) {
    stores.push_back(&probed.at("streams").at(0).at("tags"));
  }
  for (const nlohmann::json* tags : stores) {
    if (!tags->is_object()) continue;
    for (const auto& [key, value] : tags->items()) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value.get<std::string>();
    }
  }
  // A missing tag and an empty one look the same to the caller. The check that the stale loudness
  // tag is gone compares with this value.
  return "";
}

// GoogleTest builds a new fixture for each test, so a changed option or a file in either folder
// does not reach the next test. The processor module is loaded once for the whole suite.
class CompressedCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { audio::load_audio_processor_module(); }

  // 12 s of a tone and pink noise, stereo, encoded by FFmpeg with a title and
  // a stale loudness tag.
  std::string encoded(const std::string& name, const std::string& codec_arguments) {
    const std::string path = sources.file(name);
    // The fixed noise seed gives every run the same signal, so the loudness being measured does
    // not drift between runs.
    testing::run_ffmpeg(
        "-f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=12\" "
        "-f lavfi -i \"anoisesrc=c=pink:r=44100:a=0.2:d=12:seed=7\" "
        "-filter_complex \"[0][1]amix=inputs=2,aformat=channel_layouts=stereo\" " +
        codec_arguments + " -metadata title=\"Take three\" -metadata REPLAYGAIN_TRACK_GAIN=\"-3.00 dB\" \"" +
        path + "\"");
    return path;
  }

  RenderOptions options{-14.0, -1.0, OutputFormat::same, false};
  audio::AudioProcessor processor;
  TempFolder sources;
  TempFolder output;
};

TEST_F(CompressedCopyTest, LossyCopiesAreEncodedAgainWithTheSourcesCodecAndLandOnThePlan) {
  struct Case {
    const char* name;
    const char* codec_arguments;
    const char* codec;
    const char* encoder;
  };
  // The codec is the name ffprobe reports and the encoder the one the render result names. They
  // differ for MP3, where libmp3lame writes a stream called mp3, and agree for AAC.
  const Case cases[] = {
      {"song.mp3", "-c:a libmp3lame -b:a 192k", "mp3", "libmp3lame"},
      {"song.m4a", "-c:a aac -b:a 160k", "aac", "aac"},
      {"song.ogg", "-c:a libvorbis -b:a 128k", "vorbis", "libvorbis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = encoded(c.name, c.codec_arguments);
    const nlohmann::json before = probe(source);
    const RenderResult result = render_copy(options, source, output.path(), processor);
    // Stops here on failure because the lines below dereference the plan and the measurement of
    // the copy.
    ASSERT_TRUE(result.ok()) << result.failure->message;
    EXPECT_EQ(result.output, output.path() / c.name);
    // The copy is held to the plan and not to the target, since the ceiling may have lowered the
    // gain. The next check limits how far the plan itself may stray from -14 LUFS.
    EXPECT_NEAR(result.after->lufs, result.plan->planned_lufs, kLossyLoudnessTolerance);
    EXPECT_NEAR(result.plan->planned_lufs, -14.0, 0.3) << "the ceiling holds back at most what encoding moved";
    EXPECT_LE(*result.after->true_peak, options.ceiling_dbtp + kCeilingTolerance);
    // A lossy copy takes at least one encode and may take more, up to the fixed limit.
    EXPECT_GE(result.encodes, 1);
    EXPECT_LE(result.encodes, kLossyEncodes);
    EXPECT_TRUE(result.reencoded_with.starts_with(c.encoder)) << result.reencoded_with;

    const nlohmann::json after = probe(result.output);
    EXPECT_EQ(after.at("streams").at(0).at("codec_name"), c.codec);
    EXPECT_EQ(after.at("streams").at(0).at("sample_rate"), before.at("streams").at(0).at("sample_rate"));
    EXPECT_EQ(after.at("streams").at(0).at("channels"), 2);
    EXPECT_EQ(tag_of(after, "title"), "Take three") << after.dump();
    EXPECT_EQ(tag_of(after, "REPLAYGAIN_TRACK_GAIN"), "") << after.dump();
  }
  // Nothing but the copies: no decoded or gained samples left beside them.
  EXPECT_EQ(names_in(output.path()), (std::set<std::string>{"song.mp3", "song.m4a", "song.ogg"}));
}

TEST_F(CompressedCopyTest, CompressedSourcesCopiedToFlacAndWavLandWithinTheLosslessTolerance) {
  const std::string mp3 = encoded("song.mp3", "-c:a libmp3lame -b:a 192k");
  // Both copies go into the same folder and differ only in extension, so neither takes the other's
  // place.
  for (OutputFormat format : {OutputFormat::flac, OutputFormat::wav}) {
    options.format = format;
    const RenderResult result = render_copy(options, mp3, output.path(), processor);
    ASSERT_TRUE(result.ok()) << result.failure->message;
    // Only lossy encodes are counted, so writing FLAC or WAV from the decoded samples leaves this
    // at zero.
    EXPECT_EQ(result.encodes, 0);
    EXPECT_NEAR(result.after->lufs, result.plan->planned_lufs, kLosslessLoudnessTolerance);
    // libsndfile wants the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* copy = sf_open(result.output.c_str(), SFM_READ, &info);
    ASSERT_NE(copy, nullptr);
    // The mask drops the container's bits, so one check serves both FLAC and WAV.
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    sf_close(copy);
  }
  EXPECT_EQ(names_in(output.path()), (std::set<std::string>{"song.flac", "song.wav"}));
}

TEST_F(CompressedCopyTest, AStopWhileEncodingLeavesNothingBehind) {
  const std::string mp3 = encoded("song.mp3", "-c:a libmp3lame -b:a 192k");
  // Stop once the samples are written and the encoder has its turn.
  bool encoding = false;
  // The stop and the progress callback share this flag by reference. It stays false while the
  // source is measured and through the first half of writing, so the interruption cannot come
  // before there is something to clean up.
  const audio::Interruption stop([&] { return encoding; }, "the user cancelled");
  const RenderResult result = render_copy(options, mp3, output.path(), processor, stop,
                                          [&](RenderStage stage, double fraction) {
                                            if (stage == RenderStage::writing && fraction >= 0.5) encoding = true;
                                          });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, RenderFailureKind::interrupted) << result.failure->message;
  EXPECT_TRUE(names_in(output.path()).empty());
}

TEST_F(CompressedCopyTest, WithoutFFmpegCompressedFilesAreRefusedClearly) {
  // Encoded before PATH changes, because making the source needs ffmpeg itself.
  const std::string mp3 = encoded("song.mp3", "-c:a libmp3lame -b:a 192k");
  const char* path = std::getenv("PATH");
  // Copied into a string at once, as the pointer from getenv may no longer hold the old value
  // after setenv.
  const std::string saved = path ? path : "";
  TempFolder empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const RenderResult result = render_copy(options, mp3, output.path(), processor);
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already back by this point. A failed ASSERT leaves the test early, and restoring it
  // any later could leave the following tests without ffmpeg.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, RenderFailureKind::unsupported);
  EXPECT_NE(result.failure->message.find("needs the ffmpeg and ffprobe programs"), std::string::npos)
      << result.failure->message;
  EXPECT_TRUE(names_in(output.path()).empty());
}

}  // namespace
}  // namespace tavrel::render
