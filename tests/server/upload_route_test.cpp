// "/upload" end to end: the real tavrel-serve on loopback, a real client,
// real audio files, and a private temporary directory to prove that nothing
// outlives a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ports.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double pi = 3.14159265358979323846;

// A 16-bit PCM WAV file of a sine on every channel.
std::string wav_bytes(int rate, int channels, double seconds, double amplitude, double hz = 997) {
  auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::uint32_t data_bytes = frames * channels * 2;
  std::string out;
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i)); };
  auto put16 = [&](std::uint16_t v) { out += static_cast<char>(v); out += static_cast<char>(v >> 8); };
  out += "RIFF"; put32(36 + data_bytes); out += "WAVEfmt ";
  put32(16); put16(1); put16(static_cast<std::uint16_t>(channels)); put32(rate);
  put32(rate * channels * 2); put16(static_cast<std::uint16_t>(channels * 2)); put16(16);
  out += "data"; put32(data_bytes);
  for (std::uint32_t n = 0; n < frames; ++n) {
    double v = amplitude * std::sin(2 * pi * hz * n / rate);
    auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    for (int c = 0; c < channels; ++c) put16(static_cast<std::uint16_t>(s));
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a program with an argument vector; returns its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with an argument vector; returns what it wrote to stdout.
std::string capture(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return text;
}

struct Part {
  std::string name;
  std::string filename;  // written as filename="..." unless `plain`
  std::string content;
  bool plain = false;
};

constexpr const char* boundary = "tavrelTestBoundary7MA4YWxkTrZu0gW";

std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.plain) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// The real service, started as `tavrel-serve` with a private TMPDIR.
class UploadService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavrel-upload-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    tmp_ = root_ / "tmp";
    files_ = root_ / "files";
    fs::create_directories(tmp_);
    fs::create_directories(files_);
    // Services of concurrent tests may pick the same free port at the same
    // moment; the one that loses the race says so and is started again.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) start();
    ASSERT_NE(port_, 0) << "tavrel-serve did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  // Starts the service again under a limit on the size of the files it
  // writes (the limit is inherited from this process while it starts).
  void restart_with_file_size_limit(rlim_t bytes) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    port_ = 0;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) start();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_NE(port_, 0) << "tavrel-serve did not start";
  }

  // Starts the service again with `path` as its PATH.
  void restart_with_path(const std::string& path) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    port_ = 0;
    path_ = path;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) start();
    ASSERT_NE(port_, 0) << "tavrel-serve did not start";
  }

  // The threads the service runs now.
  std::size_t thread_count() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) ++count;
    return count;
  }

  void start() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text{"TMPDIR=" + tmp_.string(),
                                      "PATH=" + (path_.empty() ? std::string(std::getenv("PATH")) : path_)};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = (fs::current_path() / "tavrel-serve").string();
    std::string token_flag = "--token-file";
    std::string token_path = (root_ / "token").string();
    char* argv[] = {program.data(), token_flag.data(), token_path.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string announcement = "Serving on http://127.0.0.1:";
    if (!line.starts_with(announcement)) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return;
    }
    port_ = std::stoi(line.substr(announcement.size()));
    token_ = read_file(token_path);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    c.set_default_headers({{"Cookie", "tavrel_session=" + token_}});
    return c;
  }

  httplib::Result post(const std::string& body, const std::string& type, const char* route = "/upload") {
    return client().Post(route, body, type.c_str());
  }

  httplib::Result upload(const std::string& filename, const std::string& content,
                         const char* route = "/upload") {
    return post(multipart({{"file", filename, content}}),
                std::string("multipart/form-data; boundary=") + boundary, route);
  }

  // Waits (generously) until the private TMPDIR is empty; true when it is.
  bool temporary_folder_empties() {
    for (int i = 0; i < 200; ++i) {
      if (fs::is_empty(tmp_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::is_empty(tmp_);
  }

  // What tavrel-measure says of a file, as JSON.
  json measure(const fs::path& file) {
    return json::parse(capture({(fs::current_path() / "tavrel-measure").string(), "--json", file.string()}));
  }

  fs::path root_, tmp_, files_;
  std::string path_;  // the service's PATH, when not this process's
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};


TEST_F(UploadService, MeasuresRealFilesLikeTheMeasuringTool) {
  write_file(files_ / "tone.wav", wav_bytes(44100, 2, 3.0, 0.25));
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (files_ / "tone.wav").string(),
                 (files_ / "tone.flac").string()}), 0);
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (files_ / "tone.wav").string(),
                 "-b:a", "192k", (files_ / "tone.mp3").string()}), 0);

  for (std::string name : {"tone.wav", "tone.flac", "tone.mp3"}) {
    SCOPED_TRACE(name);
    json expected = measure(files_ / name);
    auto r = upload(name, read_file(files_ / name));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json got = json::parse(r->body);
    EXPECT_EQ(got["filename"], name);
    EXPECT_EQ(got["success"], true);
    EXPECT_DOUBLE_EQ(got["lufs"].get<double>(), std::nearbyint(expected["lufs"].get<double>() * 100) / 100);
    EXPECT_NEAR(got["true_peak"].get<double>(), expected["true_peak"].get<double>(), 0.005);
    if (name != "tone.mp3") {  // 0.25 of full scale; the MP3 adds its encoder's delay
      EXPECT_NEAR(got["lufs"].get<double>(), -12.04, 0.05);
    }
  }
  EXPECT_TRUE(temporary_folder_empties());
}

TEST_F(UploadService, RefusesWhatItCannotMeasureWithTheRightText) {
  const std::string form = std::string("multipart/form-data; boundary=") + boundary;
  const std::string tone = wav_bytes(48000, 1, 1.0, 0.5);
  // "/analyse" gives the measurement's own reason, naming the file as sent;
  // "/upload" keeps its fixed text.
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    int status;
    std::string error;
    std::string analyse_error = "";  // when it differs from "/upload"'s
  };
  const Case cases[] = {
      {"plain form", "a=1&b=2", "application/x-www-form-urlencoded", 400, "No file provided"},
      {"JSON body", R"({"file": "x.wav"})", "application/json", 400, "No file provided"},
      {"empty body", "", "multipart/form-data; boundary=x", 400, "No file provided"},
      {"other part", multipart({{"audio", "x.wav", tone}}), form, 400, "No file provided"},
      {"file as a plain field", multipart({{"file", "", "x.wav", true}}), form, 400, "No file provided"},
      {"empty file name", multipart({{"file", "", tone}}), form, 400, "No file selected"},
      {"no dot", multipart({{"file", "song", tone}}), form, 400, "File type not supported"},
      {"text", multipart({{"file", "song.txt", tone}}), form, 400, "File type not supported"},
      {"trailing blank", multipart({{"file", "song.mp3 ", tone}}), form, 400, "File type not supported"},
      {"trailing dot", multipart({{"file", "song.", tone}}), form, 400, "File type not supported"},
      {"empty wav", multipart({{"file", "x.wav", ""}}), form, 400, "Failed to calculate LUFS. File may be invalid.",
       "Error calculating LUFS for x.wav: Format not recognised."},
      {"silence", multipart({{"file", "quiet.wav", wav_bytes(48000, 1, 1.0, 0.0)}}), form, 400,
       "Failed to calculate LUFS. File may be invalid.",
       "Invalid LUFS value calculated for quiet.wav: nothing above the gate"},
      {"a tenth of a second", multipart({{"file", "blip.wav", wav_bytes(48000, 1, 0.1, 0.5)}}), form, 400,
       "Failed to calculate LUFS. File may be invalid.", "Invalid LUFS value calculated for blip.wav: shorter than 400 ms"},
      {"garbage ogg", multipart({{"file", "take.ogg", "not audio at all"}}), form, 400,
       "Failed to calculate LUFS. File may be invalid.", "Error calculating LUFS for take.ogg: Format not recognised."},
  };
  // One table for both routes.
  for (const char* route : {"/upload", "/analyse"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.what);
      auto r = post(c.body, c.type, route);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      const bool own_reason = std::string(route) == "/analyse" && !c.analyse_error.empty();
      EXPECT_EQ(r->body, json({{"error", own_reason ? c.analyse_error : c.error}}).dump());
    }
  }
  EXPECT_TRUE(temporary_folder_empties());
}

TEST_F(UploadService, AnalyseAnswersTheUploadMembersAndTheAnalysis) {
  // 12.3 s of stereo at 44.1 kHz, the same tone in both channels.
  const std::string tone = wav_bytes(44100, 2, 12.3, 0.5);
  auto plain = upload("tone.wav", tone);
  auto analysed = upload("tone.wav", tone, "/analyse");
  ASSERT_TRUE(plain && analysed);
  ASSERT_EQ(analysed->status, 200) << analysed->body;
  const json got = json::parse(analysed->body);
  const json expected = json::parse(plain->body);
  // The members of "/upload" first, in its order and with its values.
  std::vector<std::string> keys;
  const auto in_order = nlohmann::ordered_json::parse(analysed->body);
  for (auto it = in_order.begin(); it != in_order.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "lufs", "true_peak", "success", "loudness_range",
                                            "max_momentary", "max_short_term", "short_term",
                                            "channel_true_peaks", "true_peak_position", "true_peak_kind",
                                            "true_peak_wraps", "gating_blocks"}));
  // "/upload" answers its own four members only.
  EXPECT_EQ(expected.size(), 4u) << plain->body;
  for (const char* member : {"filename", "lufs", "true_peak", "success"}) EXPECT_EQ(got[member], expected[member]);
  ASSERT_EQ(got["channel_true_peaks"].size(), 2u);
  EXPECT_EQ(got["channel_true_peaks"][0], got["true_peak"]);
  // A steady tone: no range, its maxima at its level, one value a second.
  EXPECT_NEAR(got["loudness_range"].get<double>(), 0.0, 0.05);
  EXPECT_NEAR(got["max_momentary"].get<double>(), got["lufs"].get<double>(), 0.05);
  EXPECT_NEAR(got["max_short_term"].get<double>(), got["lufs"].get<double>(), 0.05);
  EXPECT_EQ(got["short_term"]["step"], 1.0);
  ASSERT_EQ(got["short_term"]["values"].size(), 13u);
  EXPECT_NEAR(got["short_term"]["values"][6].get<double>(), got["lufs"].get<double>(), 0.05);
  // The peak lies somewhere in the file (a tone peaks everywhere alike).
  ASSERT_TRUE(got["true_peak_position"].is_number());
  EXPECT_GE(got["true_peak_position"].get<double>(), 0.0);
  EXPECT_LE(got["true_peak_position"].get<double>(), 12.3);
  // 123 steps of 100 ms make 120 blocks of 400 ms, each at the tone's level.
  ASSERT_EQ(got["gating_blocks"].size(), 120u);
  for (const json& block : got["gating_blocks"]) EXPECT_NEAR(block.get<double>(), got["lufs"].get<double>(), 0.01);
  EXPECT_TRUE(temporary_folder_empties());
}

TEST_F(UploadService, KeepsHostileNamesInsideThePrivateFolder) {
  const std::string tone = wav_bytes(48000, 1, 1.0, 0.5);
  const std::string names[] = {"../../x.wav", "/etc/cron.d/evil.wav", "a\\b\\c.wav",
                               "ctl\x01\x1f.wav", std::string(1000, 'n') + ".wav", "..wav"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = upload(name, tone);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    std::string stored = json::parse(r->body)["filename"];
    EXPECT_EQ(stored.find('/'), std::string::npos);
    EXPECT_EQ(stored.find('\\'), std::string::npos);
    EXPECT_NE(stored.front(), '.');
    EXPECT_LE(stored.size(), 255u);
    EXPECT_TRUE(stored.ends_with(".wav"));
  }
  EXPECT_FALSE(fs::exists(root_ / "x.wav"));
  EXPECT_TRUE(temporary_folder_empties());
}

TEST_F(UploadService, SameNameAtOnceGetsEachItsOwnValues) {
  constexpr int uploads = 6;
  std::vector<std::future<httplib::Result>> answers;
  for (int i = 0; i < uploads; ++i) {
    double amplitude = std::pow(10.0, -(3.0 * i) / 20.0);  // 3 dB apart
    std::string tone = wav_bytes(44100, 2, 2.0, amplitude);
    answers.push_back(std::async(std::launch::async, [this, tone] { return upload("same.wav", tone); }));
  }
  std::vector<double> lufs;
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    lufs.push_back(json::parse(r->body)["lufs"].get<double>());
  }
  for (int i = 1; i < uploads; ++i) EXPECT_NEAR(lufs[i - 1] - lufs[i], 3.0, 0.05);
  EXPECT_TRUE(temporary_folder_empties());
}

using tavrel::testing::connect_loopback;

// What comes back on `fd` until the service closes it (30 s at most), then
// closes `fd`.
std::string read_until_closed(int fd) {
  std::string reply;
  char buffer[4096];
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  close(fd);
  return reply;
}

// Sends raw bytes on a fresh connection; returns what comes back until the
// service closes it, or nothing when the client hangs up at once. A client
// that half-closes shuts its sending side once the request is sent.
enum class Ending { read_to_close, hang_up, half_close };
std::string send_raw(int port, const std::string& request, Ending ending);
std::string send_raw(int port, const std::string& request, bool hang_up = false) {
  return send_raw(port, request, hang_up ? Ending::hang_up : Ending::read_to_close);
}
std::string send_raw(int port, const std::string& request, Ending ending) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (ending == Ending::hang_up) {
    close(fd);
    return {};
  }
  if (ending == Ending::half_close) shutdown(fd, SHUT_WR);
  return read_until_closed(fd);
}

std::string request_head(int port, const std::string& token, const std::string& framing) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: tavrel_session=" + token + "\r\nContent-Type: multipart/form-data; boundary=" +
         boundary + "\r\n" + framing + "\r\n";
}

TEST_F(UploadService, ChunkedBodiesOverTheLimitAre413) {
  // One file part that never ends, in 1 MiB chunks, until the service refuses.
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string head = request_head(port_, token_, "Transfer-Encoding: chunked\r\n");
  std::string part_head = std::string("--") + boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", part_head.size());
  std::string start = head + size_line + part_head + "\r\n";
  ASSERT_GT(send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  std::uint64_t sent = 0;
  while (sent <= 524288000ull + (2u << 20)) {
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    sent += 1u << 20;
  }
  std::string reply = read_until_closed(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
  EXPECT_TRUE(temporary_folder_empties());

  // A small chunked upload still measures.
  std::string body = multipart({{"file", "small.wav", wav_bytes(48000, 1, 1.0, 0.5)}});
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  std::string small_reply = send_raw(port_, request_head(port_, token_, "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                                          size_line + body + "\r\n0\r\n\r\n");
  EXPECT_TRUE(small_reply.starts_with("HTTP/1.1 200")) << small_reply.substr(0, 300);
}

// Browsers send a part's Content-Disposition first, but nothing requires it;
// and a client may shut its sending side once its request is out (legal
// HTTP): both still get their measurement.
TEST_F(UploadService, PartHeadersInAnyOrderAndAHalfClosingClientAreAnswered) {
  const std::string tone = wav_bytes(48000, 2, 2.0, 0.5);
  const std::string body = std::string("--") + boundary + "\r\n" +
                           "content-type: audio/wav\r\n"
                           "X-Unknown: ignored\r\n"
                           "CONTENT-DISPOSITION: form-data; filename=\"order.wav\"; name=\"file\"\r\n\r\n" +
                           tone + "\r\n--" + boundary + "--\r\n";
  const auto expected = json::parse(upload("order.wav", tone)->body);
  ASSERT_EQ(expected["success"], true);

  auto reordered = post(body, std::string("multipart/form-data; boundary=") + boundary);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->status, 200) << reordered->body;
  EXPECT_EQ(json::parse(reordered->body), expected);

  for (const char* route : {"/upload", "/analyse"}) {
    SCOPED_TRACE(route);
    std::string head = request_head(port_, token_, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    head.replace(head.find("/upload"), 7, route);
    std::string reply = send_raw(port_, head + body, Ending::half_close);
    // An interim answer may come first; the final one follows it.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (reply.starts_with(interim)) reply.erase(0, interim.size());
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 300);
    const json answer = json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(answer["lufs"], expected["lufs"]);
  }
  EXPECT_TRUE(temporary_folder_empties());
}

TEST_F(UploadService, DroppedConnectionLeavesNothingBehind) {
  std::string body = multipart({{"file", "cut.wav", wav_bytes(48000, 2, 10.0, 0.5)}});
  std::string head = request_head(port_, token_, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  // Half of the body, then the client goes away.
  send_raw(port_, head + body.substr(0, body.size() / 2), /*hang_up=*/true);
  EXPECT_TRUE(temporary_folder_empties());
  // The service goes on serving.
  auto r = upload("after.wav", wav_bytes(48000, 1, 1.0, 0.5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(UploadService, AClientLeavingMidDecodeEndsTheDecodeAndFreesItsFilesAndThread) {
  // A decoder that never finishes: only the client's leaving can end it
  // before its stall limit of a minute.
  fs::create_directories(root_ / "bin");
  const fs::path fake = root_ / "bin" / "ffmpeg";
  write_file(fake, "#!/bin/sh\necho $$ > " + (root_ / "decoder.pid").string() + "\nexec sleep 600\n");
  fs::permissions(fake, fs::perms::owner_all);
  restart_with_path((root_ / "bin").string() + ":" + std::getenv("PATH"));
  const std::size_t threads_before = thread_count();

  std::string body = multipart({{"file", "long.mp3", std::string(64 * 1024, 'x')}});
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string request =
      request_head(port_, token_, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Once the decoder runs, the client goes away.
  pid_t decoder = 0;
  for (int i = 0; i < 400 && decoder == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(root_ / "decoder.pid") >> decoder;
  }
  ASSERT_GT(decoder, 0) << "the decoder never started";
  close(fd);

  EXPECT_TRUE(temporary_folder_empties());
  bool decoder_ended = false;
  for (int i = 0; i < 200 && !decoder_ended; ++i) {
    decoder_ended = kill(decoder, 0) != 0;
    if (!decoder_ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(decoder_ended) << "the decoder outlived its client";
  std::size_t threads_after = thread_count();
  for (int i = 0; i < 200 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    threads_after = thread_count();
  }
  EXPECT_LE(threads_after, threads_before) << "the connection's thread lives on";
}

TEST_F(UploadService, AFileSizeLimitGivesAnErrorAnswerAndLeavesNothingBehind) {
  // A write past the limit fails instead of ending the service.
  restart_with_file_size_limit(256 * 1024);
  auto r = upload("big.wav", wav_bytes(48000, 2, 3.0, 0.5));
  ASSERT_TRUE(r) << "the service is gone";
  EXPECT_EQ(r->status, 500);
  const std::string error = json::parse(r->body).at("error").get<std::string>();
  EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
  EXPECT_TRUE(temporary_folder_empties());
  // Files within the limit are still measured.
  auto small = upload("small.wav", wav_bytes(48000, 1, 1.0, 0.5));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

}  // namespace
