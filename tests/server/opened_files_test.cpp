// "/opened-files" and "/load-local-file" through the real service.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "service_fixture.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Each character shifts six bits into `bits`, and a byte is emitted once `count` reaches eight.
// For "TWE=", T (19) and W (22) give 1238; shifted right by 4 that is 77, 'M'. E (4) then gives
// 79236; shifted right by 2 and masked it is 97, 'a'. The two bits left over are dropped at '='.
// Old high bits fall off the unsigned value harmlessly, since only the low `count` bits are still
// needed.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    // Line breaks and the URL-safe '-' and '_' end up here too, so content in another base64 form
    // fails the test instead of decoding to something else.
    if (at == std::string::npos) throw std::runtime_error("not base64");
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      out += static_cast<char>((bits >> (count - 8)) & 0xFF);
      count -= 8;
    }
  }
  return out;
}

// Nothing is started here, unlike in LoadLocalFile: each test passes its own launch files to
// start().
class OpenedFiles : public ServiceTest {};

TEST_F(OpenedFiles, ListsTheLaunchFilesInOrderWithDuplicates) {
  std::vector<std::string> files = {"/music/b.flac", "/music/a.wav", "/music/b.flac",
                                    "/music/Ünïcode \"quoted\" back\\slash.mp3"};
  start(files);
  auto res = client()->Get("/opened-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // JSON arrays compare element by element, so a list that was sorted or had its repeated b.flac
  // removed would fail.
  EXPECT_EQ(json::parse(res->body), json({{"files", files}}));
}

TEST_F(OpenedFiles, NoLaunchFilesGiveAnEmptyList) {
  start();
  auto res = client()->Get("/opened-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Compared as raw text, so a null or a missing key cannot pass for the empty list.
  EXPECT_EQ(res->body, R"({"files":[]})");
}

TEST_F(OpenedFiles, NamesThatAreNotUtf8DoNotBreakTheList) {
  // The byte E9 opens a three-byte UTF-8 sequence, but '.' cannot continue it. Only that byte is
  // replaced and ".wav" survives.
  start({"/music/caf\xe9.wav", "/music/ok.wav"});
  auto res = client()->Get("/opened-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto files = json::parse(res->body)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "/music/caf\xef\xbf\xbd.wav");  // U+FFFD in place of the stray byte
  EXPECT_EQ(files[1], "/music/ok.wav");
}

class LoadLocalFile : public ServiceTest {
 protected:
  void SetUp() override { start(); }

  // GET /load-local-file with `path` as the query parameter (none when null).
  httplib::Result load(const char* path) {
    // Null sends no parameter at all, which differs from an empty path, sent as a parameter with
    // an empty value.
    if (!path) return client()->Get("/load-local-file");
    // The empty Headers argument selects the overload that takes query parameters; with two
    // arguments the pair would be sent as a header.
    return client()->Get("/load-local-file", {{"path", path}}, httplib::Headers{});
  }
  // Keeps the string's full length, so a path holding a NUL byte arrives whole; through the `const
  // char*` overload it would end at the NUL.
  httplib::Result load(const std::string& path) {
    return client()->Get("/load-local-file", {{"path", path}}, httplib::Headers{});
  }

  // The ASSERT lines return from this helper only, so a test that calls it in a loop goes on to
  // its next file.
  void expect_file(const std::string& path, const std::string& filename, const std::string& bytes) {
    auto res = load(path);
    ASSERT_TRUE(res) << path;
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto answer = json::parse(res->body);
    // Checked before the lookups below, because operator[] on a mutable json object inserts a null
    // for a missing key and would change the count.
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer["filename"], filename);
    EXPECT_EQ(answer["path"], path);
    EXPECT_EQ(answer["size"], bytes.size());
    std::string content = answer["content"];
    // decode_base64 stops at '=' without checking the padding, so the padded length is checked
    // here.
    EXPECT_EQ(content.size() % 4, 0u);
    EXPECT_EQ(content.find_first_of("\r\n-_"), std::string::npos);
    EXPECT_EQ(decode_base64(content), bytes) << path;
  }

  void expect_error(const httplib::Result& res, int status, const std::string& error) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Whole objects are compared, so an extra field beside "error" fails as well.
    EXPECT_EQ(json::parse(res->body), json({{"error", error}}));
  }

  TempFolder files_;
};

TEST_F(LoadLocalFile, NotARegularFileAnswers404) {
  for (const auto& path : paths_of_no_regular_file(files_.path())) {
    expect_error(load(path), 404, "File not found");
  }
  expect_error(load(nullptr), 404, "File not found");
}

TEST_F(LoadLocalFile, PathWithANulByteIsNotCutShort) {
  // The part of the path before the NUL names this real file, so a service that cut the path there
  // would answer 200.
  write_file(files_.path() / "a.wav", "RIFF");
  std::string path = (files_.path() / "a.wav").string() + std::string(1, '\0') + ".txt";
  auto res = client()->Get("/load-local-file?path=" + httplib::detail::encode_query_param(path));
  expect_error(res, 404, "File not found");
}

TEST_F(LoadLocalFile, ContentsOfEveryLengthRoundTrip) {
  // Lengths 0 to 8 meet each remainder modulo 3 several times, and so each form of padding.
  // 1000003 is 3 * 333334 + 1, so its content is 1333340 characters ending in "==".
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 1000003u}) {
    auto path = files_.path() / ("take " + std::to_string(n) + ".wav");
    auto bytes = random_bytes(n, static_cast<unsigned>(n));
    write_file(path, bytes);
    expect_file(path.string(), path.filename().string(), bytes);
  }
}

TEST_F(LoadLocalFile, AnyRegularFileAndOddNames) {
  const std::string names[] = {"notes.txt", "no extension", "we\"ird\\name é ✓.flac",
                               "tab\tand%percent&amp=.mp3", "?#+.wav"};
  for (const auto& name : names) {
    // The name doubles as the contents, so a mix-up between two files would show.
    write_file(files_.path() / name, name);
    expect_file((files_.path() / name).string(), name, name);
  }
}

TEST_F(LoadLocalFile, RelativePathIsReadFromTheWorkingDirectoryAndEchoedAsGiven) {
  write_file(files_.path() / "rel.wav", "relative bytes");
  // The service runs in a thread of this process, so both share the working directory that this
  // path is relative to.
  std::string relative = fs::relative(files_.path() / "rel.wav", fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  expect_file(relative, "rel.wav", "relative bytes");
  // A path that is not normalised is echoed as it was sent.
  std::string winding = relative.substr(0, relative.rfind('/')) + "/./../" +
                        files_.path().filename().string() + "/rel.wav";
  // If `relative` is "../tmp/x/rel.wav", `winding` is "../tmp/x/./../x/rel.wav": the same file by
  // a longer spelling.
  expect_file(winding, "rel.wav", "relative bytes");
}

TEST_F(LoadLocalFile, SymbolicLinkGivesItsOwnNameAndTheTargetsContents) {
  write_file(files_.path() / "target.flac", "target contents");
  fs::create_symlink(files_.path() / "target.flac", files_.path() / "link.wav");
  expect_file((files_.path() / "link.wav").string(), "link.wav", "target contents");
}

TEST_F(LoadLocalFile, ReadErrorAnswers500WithTheReason) {
  // /proc/self/mem is a regular file that any process may open but whose
  // first bytes (an unmapped address) cannot be read: a real read error,
  // whatever the user.
  auto res = load("/proc/self/mem");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto answer = json::parse(res->body);
  EXPECT_EQ(answer.size(), 1u);
  // "cannot read" rather than "cannot open" shows that opening succeeded and the read failed. The
  // status can be 500 only because no 200 head had been sent by then.
  EXPECT_EQ(answer["error"], "cannot read '/proc/self/mem': Input/output error");
}

TEST_F(LoadLocalFile, RefusedAccessAnswers500NamingThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
  auto path = files_.path() / "private.wav";
  write_file(path, "secret");
  fs::permissions(path, fs::perms::none);
  auto res = load(path.string());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(json::parse(res->body),
            json({{"error", "cannot open '" + path.string() + "': Permission denied"}}));
}

TEST_F(LoadLocalFile, ClientLeavingMidAnswerLeavesTheServiceWorking) {
  auto path = files_.path() / "long.wav";
  write_file(path, "");
  // 48 MiB of zero bytes become 64 MiB of base64, as every 3 bytes turn into 4 characters.
  fs::resize_file(path, 48u << 20);  // far more than the socket buffers hold
  {
    RawConnection connection(port());
    // RawConnection adds no headers, so the Host and the session cookie are written out by hand.
    connection.send("GET /load-local-file?path=" + httplib::detail::encode_query_param(path.string()) +
                    " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tavrel_session=" + token() +
                    "\r\n\r\n");
    // Waiting for the first bytes makes sure the answer is under way before the connection is
    // dropped.
    std::string start = connection.read_some();
    EXPECT_EQ(start.substr(0, 12), "HTTP/1.1 200");
  }  // closed with most of the answer unread
  auto res = client()->Get("/opened-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LoadLocalFile, FilesWhoseSizeIsUnknownAreReadWhole) {
  // Files in /proc report size 0 but have contents.
  auto res = load("/proc/self/status");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto answer = json::parse(res->body);
  // Reading only as many bytes as the reported size would give empty content. expect_file does not
  // fit here, since these contents can change from one read to the next.
  EXPECT_NE(decode_base64(answer["content"]).find("Name:"), std::string::npos);
  EXPECT_EQ(answer["filename"], "status");
}

}  // namespace
}  // namespace tavrel::testing
