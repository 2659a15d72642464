// The one table of audio formats against everything that names formats: the
// decoder choice, the launch and upload filters, the page as served (its file
// picker and its type map) and the desktop entry.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "audio/decoding/audio_formats.hpp"
#include "test_support.hpp"

namespace tavrel::audio {
namespace {

std::set<std::string> table_extensions() {
  std::set<std::string> extensions;
  for (const AudioFormat& format : audio_formats()) extensions.insert(std::string(format.extension));
  return extensions;
}

TEST(AudioFormats, EveryExtensionOnceWithADecoderAndAType) {
  EXPECT_EQ(table_extensions().size(), audio_formats().size());
  for (const AudioFormat& format : audio_formats()) {
    EXPECT_EQ(find_audio_format(format.extension), &format);
    EXPECT_TRUE(format.mime_type.starts_with("audio/")) << format.extension;
    EXPECT_EQ(audio_file_extension("/music/Take 1" + std::string(format.extension)), format.extension);
  }
  EXPECT_EQ(find_audio_format(".WAV"), nullptr);  // the parser lower-cases first
  EXPECT_EQ(find_audio_format(".txt"), nullptr);
  EXPECT_EQ(find_audio_format(""), nullptr);
}

TEST(AudioFormats, ThePageServedPicksExactlyTheTablesFormatsAndTypesNone) {
  const std::string page = testing::read_file(testing::program_folder() / "templates" / "index.html");
  ASSERT_FALSE(page.empty()) << "the staged page is missing";

  std::smatch accept;
  ASSERT_TRUE(std::regex_search(page, accept, std::regex(R"(id="file-input"[^>]*accept="([^"]*)\")")));
  std::set<std::string> picked;
  std::stringstream list(accept[1].str());
  for (std::string extension; std::getline(list, extension, ',');) picked.insert(extension);
  EXPECT_EQ(picked, table_extensions());

  // The page keeps no type map of its own: a file it plays by path comes
  // typed from this table by the service's stream, and a file from the
  // browser carries the browser's type.
  std::map<std::string, std::string> types;
  const std::regex entry(R"('(\.[a-z0-9]+)': '(audio/[^']+)')");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), entry); it != std::sregex_iterator(); ++it) {
    types[(*it)[1].str()] = (*it)[2].str();
  }
  EXPECT_TRUE(types.empty()) << types.size() << " extensions typed by the page itself";
}

TEST(AudioFormats, TheDesktopEntryOffersEveryFormatsType) {
  const std::string entry = testing::read_file(std::string(TAVREL_SOURCE_DIR) + "/packaging/tavrel.desktop");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(entry, line, std::regex(R"(\nMimeType=([^\n]*))")));
  std::set<std::string> offered;
  std::stringstream list(line[1].str());
  for (std::string type; std::getline(list, type, ';');) {
    if (!type.empty()) offered.insert(type);
  }
  for (const AudioFormat& format : audio_formats()) {
    EXPECT_TRUE(offered.contains(std::string(format.mime_type))) << format.mime_type;
  }
}

}  // namespace
}  // namespace tavrel::audio
