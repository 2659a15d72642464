// "/write-tags" through the real service: loudness tags written into files
// known by their path and read back, an album's tags from its tracks gated
// together, unknown files refused, one failing file reported beside the
// others written.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audio_files.hpp"
#include "service_fixture.hpp"
#include "tags/loudness_tags.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

class WriteTagsRoute : public ServiceTest {
 protected:
  void SetUp() override {
    // Stereo tones at about -20 and -30 LUFS.
    loud_ = tone("loud.flac", 0.1);
    quiet_ = tone("quiet.flac", 0.0316);
    start({loud_, quiet_});
  }

  std::string tone(const char* name, double amplitude) {
    const std::string path = (files_.path() / name).string();
    write_sound_file(path, sine(997.0, 48000, 48000 * 5, {amplitude, amplitude}), 2, 48000,
                     SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    return path;
  }

  httplib::Result post(const json& body) {
    auto c = client();
    c->set_read_timeout(300, 0);
    return c->Post("/write-tags", body.dump(), "application/json");
  }

  TempFolder files_;
  std::string loud_;
  std::string quiet_;
};

TEST_F(WriteTagsRoute, TrackAndAlbumTagsAreWrittenAndReadBack) {
  for (const bool album : {false, true}) {
    SCOPED_TRACE(album ? "album" : "tracks");
    auto res = post({{"paths", {loud_, quiet_}}, {"album", album}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json::parse(res->body);
    ASSERT_EQ(answer["files"].size(), 2u);
    for (const json& file : answer["files"]) {
      SCOPED_TRACE(file.dump());
      EXPECT_TRUE(file["ok"].get<bool>());
      EXPECT_TRUE(file["track_gain"].get<std::string>().ends_with(" dB"));
      EXPECT_EQ(file.contains("album_gain"), album);
      const tags::LoudnessTagsRead read = tags::read_loudness_tags(file["path"].get<std::string>());
      ASSERT_FALSE(read.failure) << read.failure->message;
      EXPECT_TRUE(read.present.track);
      EXPECT_EQ(read.present.album, album);
    }
    // ReplayGain's reference is -18 LUFS: the loud track's gain is about +2 dB, the quiet one's 10 dB more.
    const double loud_gain = std::stod(answer["files"][0]["track_gain"].get<std::string>());
    const double quiet_gain = std::stod(answer["files"][1]["track_gain"].get<std::string>());
    EXPECT_NEAR(loud_gain, 2.0, 0.1);
    EXPECT_NEAR(quiet_gain - loud_gain, 10.0, 0.1);
    if (album) {
      // The quiet track lies 10 LU under the loud one, above the relative gate:
      // the album is the power mean of the two, one gain for both.
      const double lufs = answer["album"]["lufs"].get<double>();
      EXPECT_GT(lufs, -23.5);
      EXPECT_LT(lufs, -22.0);
      EXPECT_EQ(answer["files"][0]["album_gain"], tags::replaygain_gain_text(lufs));
      EXPECT_EQ(answer["files"][1]["album_gain"], answer["files"][0]["album_gain"]);
    } else {
      EXPECT_TRUE(answer["album"].is_null());
    }
  }
}

TEST_F(WriteTagsRoute, UnknownFilesAreRefusedAndNothingIsWritten) {
  const std::string other = tone("other.flac", 0.1);
  const std::string before = read_file(loud_);
  auto res = post({{"paths", {loud_, other}}, {"album", false}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("knows by their path"), std::string::npos);
  EXPECT_EQ(read_file(loud_), before);
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "{\"paths\":", "not a JSON object"},
      {"no paths", json{{"album", true}}.dump(), "names no file"},
      {"an empty list", json{{"paths", json::array()}}.dump(), "names no file"},
      {"a number as a path", json{{"paths", {1}}}.dump(), "by its path"},
      {"album as text", json{{"paths", {loud_}}, {"album", "yes"}}.dump(), "true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client()->Post("/write-tags", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find(c.error), std::string::npos) << r->body;
  }
  EXPECT_EQ(read_file(loud_), before);
}

TEST_F(WriteTagsRoute, ASilentTrackGetsTheAlbumsTagsOnlyAndNothingAlone) {
  const std::string silent = tone("silent.flac", 0.0);
  auto measured = client()->Get("/measure-local-file", {{"path", silent}}, httplib::Headers{});
  ASSERT_TRUE(measured);
  for (const bool album : {false, true}) {
    SCOPED_TRACE(album ? "album" : "tracks");
    auto res = post({{"paths", {silent, loud_}}, {"album", album}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json::parse(res->body);
    const json& file = answer["files"][0];
    EXPECT_EQ(file["ok"].get<bool>(), album) << res->body;
    EXPECT_FALSE(file.contains("track_gain")) << res->body;
    EXPECT_EQ(file.value("silent", false), album) << res->body;
    EXPECT_EQ(file.contains("error"), !album) << res->body;
    const tags::LoudnessTagsRead read = tags::read_loudness_tags(silent);
    EXPECT_FALSE(read.present.track);
    EXPECT_EQ(read.present.album, album);
    if (album) {
      // The album is the loud track's alone: silence passes no gate.
      EXPECT_EQ(file["album_gain"], answer["files"][1]["track_gain"]) << res->body;
    }
  }
}

TEST_F(WriteTagsRoute, AnAlbumWithATrackThatCannotBeMeasuredGetsNoAlbumTags) {
  // A damaged track of the album: the others get their track tags, and no
  // album figure is made without it.
  const std::string damaged = (files_.path() / "damaged.flac").string();
  {
    std::ofstream out(damaged);
    out << "fLaC, but nothing after it";
  }
  client()->Get("/measure-local-file", {{"path", damaged}}, httplib::Headers{});
  auto res = post({{"paths", {loud_, damaged, quiet_}}, {"album", true}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_TRUE(answer["album"].is_null());
  EXPECT_EQ(answer.value("album_error", ""), "no album tags: 1 file of the album could not be measured");
  EXPECT_TRUE(answer["files"][0]["ok"].get<bool>()) << res->body;
  EXPECT_FALSE(answer["files"][1]["ok"].get<bool>()) << res->body;
  EXPECT_FALSE(answer["files"][0].contains("album_gain")) << res->body;
  EXPECT_TRUE(tags::read_loudness_tags(quiet_).present.track);
  EXPECT_FALSE(tags::read_loudness_tags(quiet_).present.album);
}

TEST_F(WriteTagsRoute, AFormatWithoutTagsIsReportedAndTheOthersAreWritten) {
  // Raw AAC (ADTS) is measured through FFmpeg but has nowhere to keep tags.
  const std::string raw = (files_.path() / "raw.aac").string();
  run_ffmpeg("-f lavfi -i sine=frequency=997:duration=3 -ac 2 -c:a aac " + raw);
  const std::string before = read_file(raw);
  auto measured = client()->Get("/measure-local-file", {{"path", raw}}, httplib::Headers{});
  ASSERT_TRUE(measured);
  ASSERT_EQ(measured->status, 200) << measured->body;
  auto res = post({{"paths", {raw, loud_}}, {"album", true}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_FALSE(answer["files"][0]["ok"].get<bool>());
  EXPECT_EQ(answer["files"][0]["failure"], "unsupported");
  EXPECT_NE(answer["files"][0]["error"].get<std::string>().find("raw.aac"), std::string::npos) << res->body;
  EXPECT_EQ(read_file(raw), before);
  // The album is still both tracks, the one that cannot be tagged included:
  // its gain lies between theirs.
  EXPECT_TRUE(answer["files"][1]["ok"].get<bool>()) << res->body;
  const double raw_gain = std::stod(answer["files"][0]["track_gain"].get<std::string>());
  const double loud_gain = std::stod(answer["files"][1]["track_gain"].get<std::string>());
  const double album_gain = std::stod(answer["files"][1]["album_gain"].get<std::string>());
  EXPECT_GT(raw_gain - loud_gain, 0.5) << res->body;
  EXPECT_GT(album_gain, loud_gain) << res->body;
  EXPECT_LT(album_gain, raw_gain) << res->body;
  EXPECT_TRUE(tags::read_loudness_tags(loud_).present.album);
}

TEST_F(WriteTagsRoute, AFileThatCannotBeWrittenIsReportedAndTheOthersAreWritten) {
  // The writer refuses a file and a folder that no one may write, as root too.
  // A file in a folder of its own, measured where it lies (so known), then made read-only.
  TempFolder locked;
  const std::string fixed = (locked.path() / "fixed.flac").string();
  write_sound_file(fixed, sine(997.0, 48000, 48000 * 5, {0.1, 0.1}), 2, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  auto measured = client()->Get("/measure-local-file", {{"path", fixed}}, httplib::Headers{});
  ASSERT_TRUE(measured);
  ASSERT_EQ(measured->status, 200);
  ASSERT_EQ(::chmod(fixed.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(locked.path().c_str(), 0555), 0);
  auto res = post({{"paths", {fixed, loud_}}, {"album", true}});
  ::chmod(locked.path().c_str(), 0755);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_FALSE(answer["files"][0]["ok"].get<bool>());
  EXPECT_EQ(answer["files"][0]["failure"], "refused");
  EXPECT_TRUE(answer["files"][0].contains("error"));
  EXPECT_TRUE(answer["files"][1]["ok"].get<bool>()) << res->body;
  EXPECT_TRUE(tags::read_loudness_tags(loud_).present.album);
  EXPECT_FALSE(tags::read_loudness_tags(fixed).present.track);
}

}  // namespace
}  // namespace tavrel::testing
