// The naming and rounding rules of "/upload".
#include "server/upload_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace tavrel::server {
namespace {

TEST(AllowedFile, AdmitsTheNineExtensionsInAnyCase) {
  struct Case { const char* name; bool admitted; };
  const Case cases[] = {
      {"song.wav", true},      {"Song.WAV", true},    {"live.set.flac", true},
      {"a.aac", true},         {"a.aif", true},       {"a.aiff", true},
      {"a.m4a", true},         {"a.mp3", true},       {"a.ogg", true},
      {"a.opus", true},        {"A.OPUS", true},
      {".wav", true},          {"song", false},       {"song.txt", false},
      {"song.mp3 ", false},    {"song.", false},      {"song.wma", false},
      {"wav", false},          {"", false},           {"song.wav.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_file(c.name), c.admitted) << c.name;
}

TEST(SanitiseFileName, MakesOneSafeComponentAndKeepsTheExtension) {
  struct Case { std::string name; std::string safe; };
  const Case cases[] = {
      {"Song.WAV", "Song.WAV"},
      {"live.set.flac", "live.set.flac"},
      {"my song (final).mp3", "my_song_final.mp3"},
      {"../../x.wav", "x.wav"},
      {"..\\..\\evil.wav", "evil.wav"},
      {"/etc/passwd.wav", "passwd.wav"},
      {"..wav", "audio.wav"},
      {"...hidden.flac", "hidden.flac"},
      {"\xc3\xa9t\xc3\xa9.wav", "t.wav"},
      {"\xe6\x97\xa5\xe6\x9c\xac.m4a", "audio.m4a"},
      {std::string("ctl\x01\x7f\n.wav"), "ctl_.wav"},
      {"a;rm -rf ~.wav", "arm_-rf_.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitise_file_name(c.name), c.safe) << c.name;
}

TEST(SanitiseFileName, BoundsVeryLongNames) {
  std::string name(5000, 'a');
  name += ".flac";
  std::string safe = sanitise_file_name(name);
  EXPECT_EQ(safe, std::string(200, 'a') + ".flac");
}

TEST(RoundToTwoDecimals, UsesTheExactBinaryValueWithTiesToEven) {
  struct Case { double value; double rounded; };
  const Case cases[] = {
      {-14.125, -14.12},  // exact tie, to even
      {-14.135, -14.13},  // the double lies above -14.135
      {-0.005, -0.01},    // the double lies below -0.005
      {-23.0, -23.0},
      {0.125, 0.12},
      {3.14159, 3.14},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_two_decimals(c.value), c.rounded) << c.value;
  double negative_zero = round_to_two_decimals(-0.004);
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
}

TEST(MeasuredAnswer, WritesShortestNumbersNullAndSuccess) {
  EXPECT_EQ(measured_answer("a.wav", -14.125, -0.004),
            R"({"filename":"a.wav","lufs":-14.12,"true_peak":-0.0,"success":true})");
  EXPECT_EQ(measured_answer("a.wav", -14.2, std::nullopt),
            R"({"filename":"a.wav","lufs":-14.2,"true_peak":null,"success":true})");
  EXPECT_EQ(measured_answer("b.flac", -23.0, 1.0),
            R"({"filename":"b.flac","lufs":-23.0,"true_peak":1.0,"success":true})");
}


}  // namespace
}  // namespace tavrel::server
