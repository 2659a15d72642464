// "/export" and "/export-progress" through the real service: normalised
// copies of files known by their path, written where the page asks, measured
// again, and nothing left behind when the page goes away.
#include <sndfile.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio_files.hpp"
#include "service_fixture.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Every name in `folder`, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportRoute : public ServiceTest {
 protected:
  void SetUp() override {
    source_ = (sources_.path() / "take 3.wav").string();
    // 20 s of a 997 Hz tone at about -20 LUFS, stereo.
    write_sound_file(source_, sine(997.0, 48000, 48000 * 20, {0.1, 0.1}), 2, 48000,
                     SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    start({source_});
  }

  json request(const std::string& path, const fs::path& folder) const {
    return {{"path", path}, {"folder", folder.string()}, {"target", -16.0}, {"ceiling", -1.0},
            {"format", "same"}};
  }

  // A client that waits as long as a copy or a measurement takes, in a
  // sanitizer build too.
  std::unique_ptr<httplib::Client> patient_client() const {
    auto c = client();
    c->set_read_timeout(300, 0);
    return c;
  }

  httplib::Result post(const json& body) {
    return patient_client()->Post("/export", body.dump(), "application/json");
  }

  // The status of measuring the file at `path` where it lies; 0 when no answer came.
  int measure(const std::string& path) {
    auto res = patient_client()->Get("/measure-local-file", httplib::Params{{"path", path}}, httplib::Headers{});
    return res ? res->status : 0;
  }

  TempFolder sources_;
  TempFolder exports_;
  std::string source_;
};

TEST_F(ExportRoute, AnOpenedFileIsCopiedMeasuredAndNamed) {
  const std::string before = read_file(source_);
  auto res = post(request(source_, exports_.path()));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["output"], (exports_.path() / "take 3.wav").string());
  EXPECT_NEAR(answer["after"]["lufs"].get<double>(), -16.0, 0.05);
  EXPECT_NEAR(answer["plan"]["gain"].get<double>(), -16.0 - answer["before"]["lufs"].get<double>(), 1e-9);
  EXPECT_LE(answer["after"]["true_peak"].get<double>(), -1.0 + 0.01);
  EXPECT_EQ(answer["after"]["channel_true_peaks"].size(), 2u);
  EXPECT_EQ(names_in(exports_.path()), std::vector<std::string>{"take 3.wav"});
  EXPECT_EQ(read_file(source_), before) << "the source was changed";

  // The same copy again: the existing file is kept until replacing is asked for.
  const auto written = fs::last_write_time(exports_.path() / "take 3.wav");
  res = post(request(source_, exports_.path()));
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["failure"], "exists");
  EXPECT_EQ(fs::last_write_time(exports_.path() / "take 3.wav"), written);
  json replace = request(source_, exports_.path());
  replace["replace"] = true;
  res = post(replace);
  ASSERT_TRUE(res);
  EXPECT_FALSE(json::parse(res->body).contains("error")) << res->body;
  EXPECT_EQ(names_in(exports_.path()), std::vector<std::string>{"take 3.wav"});
}

TEST_F(ExportRoute, WithTheLimiterACopyWhosePeaksWouldHoldItBackReachesTheTarget) {
  // A quiet tone with a few sharp clicks: plain gain would stop far short.
  const std::string clicks = (sources_.path() / "clicks.wav").string();
  std::vector<float> samples = sine(997.0, 48000, 48000 * 10, {0.05, 0.05});
  for (std::size_t at = 48000; at < samples.size(); at += 2 * 48000) samples[at] = samples[at + 1] = 0.9f;
  write_sound_file(clicks, samples, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  ASSERT_EQ(measure(clicks), 200);
  json body = request(clicks, exports_.path());
  body["limit"] = true;
  auto res = post(body);
  ASSERT_TRUE(res);
  const json answer = json::parse(res->body);
  ASSERT_FALSE(answer.contains("error")) << res->body;
  EXPECT_TRUE(answer["plan"]["limited"].get<bool>());
  EXPECT_GT(answer["limiter"]["largest_reduction"].get<double>(), 1.0) << res->body;
  EXPECT_NEAR(answer["after"]["lufs"].get<double>(), -16.0, 0.1);
  EXPECT_LE(answer["after"]["true_peak"].get<double>(), -1.0 + 0.01);
}

// A track of an album: the album's gain, the copy landing at the track's own
// loudness plus that gain, held by the album's peak without the limiter.
TEST_F(ExportRoute, AnAlbumsTrackGetsTheAlbumsGain) {
  struct Case {
    const char* name;
    json album;
    double gain;  // for a target of -16 LUFS under a -1 dBTP ceiling
    bool ceiling_limited;
  };
  const Case cases[] = {
      {"album loudness alone", {{"lufs", -26.0}, {"peak", nullptr}}, 10.0, false},
      {"album loudness and peak", {{"lufs", -26.0}, {"peak", -9.0}}, 8.0, true},
      {"album louder than the track", {{"lufs", -14.0}, {"peak", -2.0}}, -2.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = request(source_, exports_.path());
    body["album"] = c.album;
    body["replace"] = true;
    auto res = post(body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json::parse(res->body);
    ASSERT_FALSE(answer.contains("error")) << res->body;
    const double track = answer["before"]["lufs"].get<double>();
    EXPECT_NEAR(answer["plan"]["gain"].get<double>(), c.gain, 1e-9);
    EXPECT_EQ(answer["plan"]["ceiling_limited"].get<bool>(), c.ceiling_limited);
    EXPECT_NEAR(answer["plan"]["planned_lufs"].get<double>(), track + c.gain, 1e-9);
    EXPECT_NEAR(answer["after"]["lufs"].get<double>(), track + c.gain, 0.05);
  }
}

TEST_F(ExportRoute, InItsOwnFolderACopyGetsTheTargetInItsName) {
  auto res = post(request(source_, sources_.path()));
  ASSERT_TRUE(res);
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer["output"], (sources_.path() / "take 3 (\u221216 LUFS).wav").string()) << res->body;
  EXPECT_TRUE(fs::exists(source_));
}

TEST_F(ExportRoute, OnlyFilesKnownByPathAreCopied) {
  const std::string other = (sources_.path() / "other.wav").string();
  write_sound_file(other, sine(440.0, 44100, 44100 * 2, {0.2}), 1, 44100);
  auto res = post(request(other, exports_.path()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("drop it on the Tavrel window"),
            std::string::npos);
  EXPECT_TRUE(names_in(exports_.path()).empty());

  // Measured where it lies (as a file dropped on the window is), it is known.
  ASSERT_EQ(measure(other), 200);
  res = post(request(sources_.path().string() + "/./other.wav", exports_.path()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(names_in(exports_.path()), std::vector<std::string>{"other.wav"});
}

TEST_F(ExportRoute, RequestsThatCannotBeFollowedAreRefused) {
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  auto with = [&](const char* field, json value) {
    json body = request(source_, exports_.path());
    body[field] = std::move(value);
    return body.dump();
  };
  const Case cases[] = {
      {"not JSON", "{\"path\":", "not a JSON object"},
      {"no file", with("path", ""), "names no file"},
      {"a relative folder", with("folder", "Exports"), "as a full path"},
      {"a missing folder", with("folder", (exports_.path() / "none").string()), "does not exist"},
      {"a file as the folder", with("folder", source_), "does not exist"},
      {"an unknown format", with("format", "mp3"), "\"same\", \"flac\" or \"wav\""},
      {"a target above 0", with("target", 3), "between -70 and 0 LUFS"},
      {"a ceiling as text", with("ceiling", "-1"), "between -30 and 0 dBTP"},
      {"a progress id with a slash", with("progress", "a/b"), "progress id"},
      {"an album without a loudness", with("album", json{{"peak", -3.0}}), "The album must be"},
      {"an album loudness as text", with("album", json{{"lufs", "-20"}, {"peak", -3.0}}), "The album must be"},
      {"an album peak as text", with("album", json{{"lufs", -20.0}, {"peak", "-3"}}), "The album must be"},
      {"an album as a number", with("album", -20.0), "The album must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = patient_client()->Post("/export", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find(c.error), std::string::npos) << res->body;
  }
  EXPECT_TRUE(names_in(exports_.path()).empty());
}

TEST_F(ExportRoute, APageThatGoesAwayLeavesNothingBehind) {
  // A longer file, so that the page can watch the export and leave mid-way.
  const std::string longer = (sources_.path() / "long.wav").string();
  write_sound_file(longer, sine(997.0, 48000, 48000 * 90, {0.1, 0.1}), 2, 48000);
  ASSERT_EQ(measure(longer), 200);

  json body = request(longer, exports_.path());
  body["progress"] = "export-1";
  const std::string text = body.dump();
  {
    RawConnection page(port());
    page.send("POST /export HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tavrel_session=" + token() +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
              "\r\n\r\n" + text);
    // Wait until the export reports a step, then leave.
    for (;;) {
      auto progress = client()->Get("/export-progress", httplib::Params{{"id", "export-1"}}, httplib::Headers{});
      ASSERT_TRUE(progress);
      if (progress->status == 200) {
        const json step = json::parse(progress->body);
        EXPECT_TRUE(step["stage"] == "measuring" || step["stage"] == "writing") << progress->body;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The export ends when it sees that no one will read its answer.
  for (;;) {
    auto progress = client()->Get("/export-progress", httplib::Params{{"id", "export-1"}}, httplib::Headers{});
    ASSERT_TRUE(progress);
    if (progress->status == 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(names_in(exports_.path()).empty());
}

}  // namespace
}  // namespace tavrel::testing
