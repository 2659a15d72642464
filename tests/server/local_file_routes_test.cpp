// "/stream-local-file" and "/measure-local-file" through the real service:
// a local file played and measured where it lies.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "audio_files.hpp"
#include "service_fixture.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// The process's peak resident memory so far, in bytes (VmHWM).
std::size_t peak_resident_bytes() {
  // The kernel's own account of this process, read afresh on each call, so two readings can be
  // compared.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix test is rfind at position 0. Six characters of label are skipped, and std::stoul
    // passes over the blanks and stops at the unit: "VmHWM:  2048 kB" gives 2048, times 1024 is
    // 2097152 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  // Reached when no line carries the label, for example where /proc does not exist.
  return 0;
}

// Each test gets a started service and a temporary folder of its own, so the files written by one
// test are not seen by the next.
class LocalFileRoutes : public ServiceTest {
 protected:
  void SetUp() override { start(); }

  // Passing the path as a query parameter lets httplib encode it, so names with spaces work as
  // they are. The tests that write their own request line, or ask with HEAD, have to encode it
  // themselves.
  httplib::Result get(const std::string& route, const std::string& path, httplib::Headers headers = {}) {
    return client()->Get(route, {{"path", path}}, headers);
  }

  TempFolder files_;
};

// A missing, unusable or absent path must look the same to the client on both routes. The result
// is asserted before it is used, because a failed connection leaves nothing to dereference.
TEST_F(LocalFileRoutes, NotARegularFileAnswers404OnBothRoutes) {
  const std::vector<std::string> cases = paths_of_no_regular_file(files_.path());
  for (const char* route : {"/stream-local-file", "/measure-local-file"}) {
    for (const auto& path : cases) {
      SCOPED_TRACE(std::string(route) + " " + path);
      auto res = get(route, path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(json::parse(res->body), json({{"error", "File not found"}}));
    }
    // With no "path" parameter at all the answer is the same status as for a path that names no
    // file, not a 400.
    auto res = client()->Get(route);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << route << " without a path";
  }
}

TEST_F(LocalFileRoutes, StreamAnswersByteRanges) {
  // An odd size makes off-by-one mistakes visible: the last offset is 1000002, so "bytes=999990-"
  // must give 1000003 - 999990 = 13 bytes.
  const std::size_t size = 1000003;
  const std::string bytes = random_bytes(size, 17);
  const std::string path = (files_.path() / "take 1.flac").string();
  write_file(path, bytes);
  // One request and its whole expected answer. For a 416 the position and length are not looked
  // at.
  struct Case {
    const char* what;
    std::string range;  // the Range header; none when empty
    int status;
    std::size_t first, length;  // the bytes answered, for 200 and 206
    std::string content_range;  // none when empty
  };
  const std::string total = "/" + std::to_string(size);
  const Case cases[] = {
      {"whole file", "", 200, 0, size, ""},
      {"first bytes", "bytes=0-99", 206, 0, 100, "bytes 0-99" + total},
      {"a middle range", "bytes=500000-500099", 206, 500000, 100, "bytes 500000-500099" + total},
      {"open-ended", "bytes=999990-", 206, 999990, 13, "bytes 999990-1000002" + total},
      {"the last bytes", "bytes=-10", 206, size - 10, 10, "bytes 999993-1000002" + total},
      {"more last bytes than the file holds", "bytes=-2000000", 206, 0, size, "bytes 0-1000002" + total},
      {"an end past the end, clipped", "bytes=1000000-5000000", 206, 1000000, 3, "bytes 1000000-1000002" + total},
      {"one byte", "bytes=7-7", 206, 7, 1, "bytes 7-7" + total},
      {"a range past the end", "bytes=1000003-", 416, 0, 0, "bytes */" + std::to_string(size)},
      {"no last bytes at all", "bytes=-0", 416, 0, 0, "bytes */" + std::to_string(size)},
      {"several ranges: the whole file", "bytes=0-9,20-29", 200, 0, size, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compression is offered on purpose. A compressed answer would make the byte offsets of
    // Content-Range meaningless, so the check below for no Content-Encoding only means something
    // when the client would have accepted one.
    httplib::Headers headers = {{"Accept-Encoding", "gzip, deflate, br"}};
    // An empty range means the header is not sent, which is a different request from one with an
    // empty Range header.
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = get("/stream-local-file", path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A missing header reads as an empty string, so the cases with an empty content_range also
    // check that a 200 carries no Content-Range.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    // A refused range has no file bytes to compare; its Content-Range, already checked, tells the
    // client the size instead.
    if (c.status == 416) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), "audio/flac");
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not a megabyte
    // of binary data.
    EXPECT_TRUE(res->body == bytes.substr(c.first, c.length)) << res->body.size() << " bytes";
  }
}

TEST_F(LocalFileRoutes, StreamHeadAnswersTheHeadersAlone) {
  const std::string path = (files_.path() / "notes.txt").string();
  write_file(path, "not audio, and still served");
  // Once without a range and once with one of five bytes (4 to 8), so both the full and the
  // partial headers are compared.
  for (const char* range : {"", "bytes=4-8"}) {
    SCOPED_TRACE(range);
    httplib::Headers headers;
    if (*range) headers.emplace("Range", range);
    // The same request is made with both methods, and GET serves as the reference: HEAD must
    // repeat its status and headers.
    auto head = client()->Head("/stream-local-file?path=" + httplib::detail::encode_query_param(path), headers);
    auto res = get("/stream-local-file", path, headers);
    ASSERT_TRUE(head && res);
    EXPECT_EQ(head->status, res->status);
    // The body is empty although Content-Length, compared below, still announces the size GET
    // would send.
    EXPECT_EQ(head->body, "");
    for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges"}) {
      EXPECT_EQ(head->get_header_value(name), res->get_header_value(name)) << name;
    }
  }
  auto res = get("/stream-local-file", path);
  ASSERT_TRUE(res);
  // An extension that is not known as audio gets the generic type; the stream route does not
  // refuse the file for it.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The other routes still refuse HEAD.
  auto refused = client()->Head("/load-local-file?path=" + httplib::detail::encode_query_param(path));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->get_header_value("Allow"), "GET");
}

TEST_F(LocalFileRoutes, StreamNeverHoldsTheFile) {
  // A sparse file far larger than any piece the route reads at a time.
  const fs::path path = files_.path() / "large.wav";
  write_file(path, "");
  // Growing the empty file leaves a hole that reads as zeros, so 384 MiB (402653184 bytes) are
  // streamed without being written first.
  fs::resize_file(path, std::size_t{384} << 20);
  // Taken just before the request. The peak only rises, so the later difference is what the
  // streaming added to it.
  const std::size_t before = peak_resident_bytes();
  std::size_t received = 0;
  // The receiver counts the bytes and drops them. Collecting the body here would raise the peak by
  // the file's size and hide what the route does. Returning true keeps the transfer going.
  auto res = client()->Get("/stream-local-file?path=" + httplib::detail::encode_query_param(path.string()),
                           [&](const char*, std::size_t n) {
                             received += n;
                             return true;
                           });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, std::size_t{384} << 20);
  // Holding the whole file would add up to 384 MiB; the limit of 64 leaves room for buffers and
  // allocator noise.
  EXPECT_LT(peak_resident_bytes() - before, std::size_t{64} << 20);
}

TEST_F(LocalFileRoutes, FileCutShortWhileStreamedEndsTheConnection) {
  const fs::path path = files_.path() / "shrinking.wav";
  // The file must be larger than the socket buffers can take in, so that the service is still
  // sending when the file is cut.
  write_file(path, random_bytes(std::size_t{48} << 20, 3));
  // Set up before the request so that the message printed when the stream breaks off is caught.
  ConsoleCapture console;
  {
    // A raw connection shows the partial answer as it arrives, where an HTTP client would only
    // report a failed transfer. It is closed at the end of this block, before the next request.
    RawConnection connection(port());
    connection.send("GET /stream-local-file?path=" + httplib::detail::encode_query_param(path.string()) +
                    " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tavrel_session=" + token() + "\r\n\r\n");
    // Waiting for the first bytes makes sure the answer, with the full length announced, has begun
    // before the file shrinks.
    std::string received = connection.read_some();
    EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 200");
    fs::resize_file(path, std::size_t{1} << 20);
    // Everything that arrives until the service ends the connection: less
    // than the answer announced, and only the file's own bytes.
    for (std::string more; !(more = connection.read_some()).empty();) received += more;
    // The header section ends with an empty line of four characters, CRLF CRLF; whatever follows
    // it is body.
    const std::size_t body = received.size() - (received.find("\r\n\r\n") + 4);
    EXPECT_LT(body, std::size_t{48} << 20);
  }
  // A new request must still be answered: only the one connection ends, not the service.
  auto res = client()->Get("/opened-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_FALSE(console.lines().empty());
  EXPECT_EQ(console.lines().back(), "Streaming " + path.string() +
                                        " stopped: the file ended early (it was changed while it was sent)");
}

TEST_F(LocalFileRoutes, MeasureAnswersWhatAnalyseAnswersForTheSameBytes) {
  const fs::path path = files_.path() / "tone.wav";
  // The length is four seconds and 123 frames, not a whole number of 100 ms steps (4410 frames),
  // and the two channels differ in level, so the odd tail and the channels both count in the
  // comparison.
  write_sound_file(path.string(), sine(997, 44100, 44100 * 4 + 123, {0.25, 0.5}), 2, 44100,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  auto measured = get("/measure-local-file", path.string());
  ASSERT_TRUE(measured);
  ASSERT_EQ(measured->status, 200) << measured->body;
  EXPECT_EQ(measured->get_header_value("Content-Type"), "application/json");
  // The upload carries the same file name, because the name is part of the answer and the two
  // bodies are compared as text.
  httplib::MultipartFormDataItems form = {{"file", read_file(path), "tone.wav", "audio/wav"}};
  auto analysed = client()->Post("/analyse", form);
  ASSERT_TRUE(analysed);
  ASSERT_EQ(analysed->status, 200) << analysed->body;
  // The same members in the same order, with the same values.
  EXPECT_EQ(measured->body, analysed->body);
  // Only the last component of the path is reported, just as an upload would name it.
  EXPECT_EQ(json::parse(measured->body)["filename"], "tone.wav");
}

// The gating blocks are listed in order as loudness to three decimals, the
// silent ones left out by the absolute gate; gated again from the list alone
// (relative gate 10 LU under their power mean), they give the file's loudness.
TEST_F(LocalFileRoutes, MeasureListsTheGatingBlocksTheLoudnessIsGatedFrom) {
  constexpr int rate = 48000;
  // 3 s at -6 dBFS, 3 s at -26 dBFS (under the relative gate), 2 s of silence.
  std::vector<float> samples = sine(997, rate, rate * 3, {0.5});
  const std::vector<float> quiet = sine(997, rate, rate * 3, {0.05});
  samples.insert(samples.end(), quiet.begin(), quiet.end());
  // Growing the vector appends the silent samples.
  samples.resize(samples.size() + rate * 2, 0.0f);
  const fs::path path = files_.path() / "steps.wav";
  write_sound_file(path.string(), samples, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  auto res = get("/measure-local-file", path.string());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  const json& blocks = answer["gating_blocks"];
  // 80 steps of 100 ms make 77 blocks; the 17 that lie wholly in the silence are gated out.
  ASSERT_EQ(blocks.size(), 60u);
  const double loud = blocks[0].get<double>();
  // Block 40 runs from 4.0 s to 4.4 s, well inside the quiet part. The amplitudes 0.5 and 0.05
  // differ by a factor of ten, which is 20 dB.
  const double soft = blocks[40].get<double>();
  EXPECT_NEAR(soft - loud, -20.0, 0.05);
  double sum = 0.0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const double value = blocks[i].get<double>();
    EXPECT_NEAR(value * 1000.0, std::round(value * 1000.0), 1e-6) << "three decimals";
    // A block spans four steps, so block 26 (steps 26 to 29) is the last that is wholly loud.
    // Blocks 27 to 29 straddle the change of level, and from block 57 on they reach into the
    // silence, hence the gaps in these checks.
    if (i < 27) EXPECT_NEAR(value, loud, 0.01);
    if (i > 30 && i < 57) EXPECT_NEAR(value, soft, 0.01);  // block 30 holds the filter's step response
    // Turns a loudness back into power, the inverse of -0.691 + 10 log10(power), since means have
    // to be taken over power and not over decibels.
    sum += std::pow(10.0, (value + 0.691) / 10.0);
  }
  // Dividing the mean power by ten puts the gate 10 LU below it.
  const double relative = sum / static_cast<double>(blocks.size()) / 10.0;
  double gated = 0.0;
  int above = 0;
  for (const json& block : blocks) {
    const double energy = std::pow(10.0, (block.get<double>() + 0.691) / 10.0);
    // Block 29 still holds a quarter of the loud power, about -6 dB, while the gate lies about 13
    // dB under the loud level, so the mixed blocks are kept and the quiet ones, at -20 dB, are
    // dropped.
    if (energy >= relative) {
      gated += energy;
      ++above;
    }
  }
  // The tolerance leaves room for the rounding of the listed values.
  EXPECT_NEAR(-0.691 + 10.0 * std::log10(gated / above), answer["lufs"].get<double>(), 0.006);
  // The quiet part lies under the relative gate, so the mean of every block is not the loudness.
  EXPECT_GT(answer["lufs"].get<double>() - (-0.691 + 10.0 * std::log10(sum / blocks.size())), 1.0);
}

// A client that shuts its sending side once its request is out is still
// there: its measurement goes on and it reads the answer (after an interim
// "100 Continue", which tells a half-closed client from a gone one).
TEST_F(LocalFileRoutes, MeasureAnswersAClientThatHalfClosesAfterItsRequest) {
  const fs::path path = files_.path() / "tone.wav";
  write_sound_file(path.string(), sine(997, 48000, 48000 * 3 + 7, {0.5}), 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The ordinary client's answer is the reference for the raw exchange.
  auto expected = get("/measure-local-file", path.string());
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->status, 200);
  std::string answer = raw_exchange(port(),
                                    "GET /measure-local-file?path=" + httplib::detail::encode_query_param(path.string()) +
                                        " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tavrel_session=" + token() +
                                        "\r\n\r\n",
                                    /*half_close=*/true);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // The interim answer is optional here; it is removed so that the final status line comes first
  // either way.
  if (answer.starts_with(interim)) answer.erase(0, interim.size());
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), expected->body);
}

// The access guard answers before anything reads the Range header: a
// request without the session is refused whatever its range, and the stream
// route ignores a range it cannot use (RFC 9110) and sends the whole file.
TEST_F(LocalFileRoutes, GuardComesBeforeRangesAndUnusableRangesGetTheWholeFile) {
  const std::string bytes = random_bytes(1000, 5);
  const fs::path path = files_.path() / "take.wav";
  write_file(path, bytes);
  const std::string target = "/stream-local-file?path=" + httplib::detail::encode_query_param(path.string());
  // Each value is unusable in its own way: no number, another unit, an end too large for 64 bits,
  // an end before its start, no digits at all, and a list whose first range runs backwards.
  for (const char* range : {"bytes=abc", "items=0-10", "bytes=0-99999999999999999999", "bytes=100-50", "bytes=-",
                            "bytes=5-1,2-3"}) {
    SCOPED_TRACE(range);
    // The two loops give four combinations for each range: with and without the session cookie,
    // and with the right and another Host.
    for (const std::string& identity : {std::string(""), "Cookie: tavrel_session=" + token() + "\r\n"}) {
      for (const std::string& request_host : {host(), std::string("evil.example")}) {
        const std::string answer = raw_exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: " + request_host +
                                                            "\r\n" + identity + "Range: " + range +
                                                            "\r\nConnection: close\r\n\r\n");
        // Both the cookie and the Host have to be right, so three of the four combinations must
        // give 403, even with a range that would otherwise be ignored.
        const bool admitted = !identity.empty() && request_host == host();
        if (!admitted) {
          EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer.substr(0, 200);
          continue;
        }
        ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), bytes);
      }
    }
  }
}

TEST_F(LocalFileRoutes, MeasureGivesTheMeasurementsReasonForAFileItCannotMeasure) {
  const std::string not_audio = (files_.path() / "not audio.wav").string();
  // The three files fail in different places: a known extension with content that is no audio, an
  // extension that is not supported, and a known extension with no content.
  write_file(not_audio, std::string(4000, 'x'));
  const std::string text = (files_.path() / "notes.txt").string();
  write_file(text, "words");
  const std::string empty = (files_.path() / "empty.wav").string();
  write_file(empty, "");
  // Only the start of the message is fixed, so the underlying reason that follows the path may
  // vary in wording.
  struct Case {
    std::string path;
    std::string error_start;
  };
  const Case cases[] = {
      {not_audio, "Error calculating LUFS for " + not_audio + ": "},
      {text, "Value error processing " + text + ": Unsupported audio format: .txt"},
      {empty, "Error calculating LUFS for " + empty + ": "},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get("/measure-local-file", c.path);
    ASSERT_TRUE(res);
    // The file exists, so this is a 400 from the measurement and not the 404 of the path check.
    EXPECT_EQ(res->status, 400);
    const json answer = json::parse(res->body);
    // The error stands alone, with no partial measurements beside it.
    ASSERT_EQ(answer.size(), 1u);
    const std::string error = answer["error"];
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start);
    // The console says what the measurement says.
    EXPECT_NE(std::find(console.lines().begin(), console.lines().end(), error), console.lines().end());
  }
}

TEST_F(LocalFileRoutes, LinksAndRelativePathsAreFollowed) {
  const fs::path target = files_.path() / "target.wav";
  write_sound_file(target.string(), sine(440, 48000, 48000, {0.5}), 1, 48000);
  fs::create_symlink(target, files_.path() / "link.wav");
  // lexically_relative works on the text alone. fs::relative would resolve the link and yield
  // target.wav, and the test would no longer go through the link.
  const std::string relative = (files_.path() / "link.wav").lexically_relative(fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  auto measured = get("/measure-local-file", relative);
  ASSERT_TRUE(measured);
  ASSERT_EQ(measured->status, 200) << measured->body;
  // The name reported is the one asked for, not that of the link's target.
  EXPECT_EQ(json::parse(measured->body)["filename"], "link.wav");
  auto streamed = get("/stream-local-file", relative, {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 206);
  // The first four bytes of a WAV file, which shows that the link's target was opened.
  EXPECT_EQ(streamed->body, "RIFF");
}

}  // namespace
}  // namespace tavrel::testing
