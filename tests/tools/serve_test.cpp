// tavrel-serve: the service without a window, as scripts and tests use it.
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "loopback_ports.hpp"
#include "program_output.hpp"
#include "test_support.hpp"

namespace tavrel::testing {
namespace {

fs::path serve_program() { return program_folder() / "tavrel-serve"; }

// A port on which nothing listens right now.
int unused_port() { return bind_consecutive_ports(1)[0].port(); }

// An exit gives its own status, 0 to 255. An end by signal is kept out of that range, so it can't
// pass for an expected status: on Linux a plain SIGKILL leaves a raw status of 9, which becomes
// -1009.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Runs the real program as a child process and judges it from outside, by its output, exit status,
// files and HTTP answers. GoogleTest builds a new fixture for each test, so no test sees another's
// folder.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links are resolved here because tests compare paths built from root_ with the ones
    // the service reports.
    root_ = fs::canonical(folder_.path());
    // The contents are no audio on purpose: the list of opened files is expected to hold these two
    // by name alone, the upper-case extension included, and to leave out notes.txt.
    write_file(root_ / "a.wav", "not audio");
    write_file(root_ / "b.FLAC", "not audio");
    write_file(root_ / "notes.txt", "text");
    fs::create_directory(root_ / "sub");
  }

  // Waits for the "Serving on" line; false when the program ended first.
  bool await_serving(Child& serve, int port) {
    const std::string line = "Serving on http://127.0.0.1:" + std::to_string(port) + "\n";
    // The program's end also stops the wait, so a failed start is reported at once. The output is
    // then compared again to tell the two outcomes apart; it must be this line and nothing else.
    eventually([&] { return serve.out() == line || serve.poll().has_value(); });
    return serve.out() == line;
  }

  TempFolder folder_;
  fs::path root_;
};

TEST_F(ServeTest, EndingMidDecodeKillsTheDecoderAndRemovesTheUpload) {
  // A decoder that stops itself at once: only the service's end can end it.
  fs::create_directories(root_ / "bin");
  // A temporary folder of the service's own, so whatever appears in it during the upload was put
  // there by the service, and finding it empty afterwards means something.
  fs::create_directories(root_ / "tmp");
  // In the script, $$ is the shell's own process id, the one the test later looks for.
  write_file(root_ / "bin" / "ffmpeg",
             "#!/bin/sh\necho $$ > " + (root_ / "decoder.pid").string() + "\nkill -STOP $$\n");
  fs::permissions(root_ / "bin" / "ffmpeg", fs::perms::owner_all);
  const int port = unused_port();
  const fs::path token_file = root_ / "token";
  // The script's folder comes first in PATH, so a lookup of ffmpeg finds it before an installed
  // one.
  Child serve(serve_program(), {"--port", std::to_string(port), "--token-file", token_file.string()},
              {{"PATH", (root_ / "bin").string() + ":" + std::getenv("PATH")}, {"TMPDIR", (root_ / "tmp").string()}});
  ASSERT_TRUE(await_serving(serve, port)) << serve.out() << serve.err();

  // The request blocks while the decoder is stopped, so it needs a thread of its own. The long
  // read timeout keeps the client from hanging up first, which could end the decoding in another
  // way.
  std::thread upload([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items = {{"file", std::string(4096, 'x'), "long.mp3", "audio/mpeg"}};
    client.Post("/upload", {{"Cookie", "tavrel_session=" + read_file(token_file)}}, items);
  });
  pid_t decoder = 0;
  // A file that is missing or still empty leaves the number at 0, and the next round tries again.
  eventually([&] {
    std::ifstream(root_ / "decoder.pid") >> decoder;
    return decoder > 0;
  });
  ASSERT_GT(decoder, 0) << "the decoder never started";
  // Without an upload on disk at this point, the check for an empty folder below would prove
  // nothing.
  ASSERT_FALSE(fs::is_empty(root_ / "tmp"));

  serve.signal(SIGTERM);
  EXPECT_EQ(exit_code(serve.wait()), 0);
  upload.join();
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the upload outlived the service";
  // The stopped decoder was killed (an orphan then is reaped by the system).
  EXPECT_TRUE(eventually([&] { return ::kill(decoder, 0) != 0; }, std::chrono::seconds(10)))
      << "the decoder outlived the service";
}

TEST_F(ServeTest, ServesFilteredOpenedFilesToTheTokenHolderAndEndsOnSignals) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const int port = unused_port();
    const fs::path token_file = root_ / "token";
    Child serve(serve_program(),
                {"--port", std::to_string(port), "--token-file", token_file.string(),
                 (root_ / "a.wav").string(), (root_ / "notes.txt").string(),
                 (root_ / "sub/../b.FLAC").string(), (root_ / "missing.mp3").string(),
                 (root_ / "a.wav").string()});
    ASSERT_TRUE(await_serving(serve, port)) << serve.out() << serve.err();

    struct stat status{};
    // There is no polling here: the token file must be complete by the time the "Serving on" line
    // is out, as scripts wait for that line.
    ASSERT_EQ(::stat(token_file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string token = read_file(token_file);
    // Exactly 64 characters, so no line break follows the token and the file's content can go into
    // the cookie as it is.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    httplib::Client client("127.0.0.1", port);
    auto refused = client.Get("/opened-files");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    auto answer = client.Get("/opened-files", {{"Cookie", "tavrel_session=" + token}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Of the five arguments, notes.txt and missing.mp3 are dropped and sub/../b.FLAC is shortened
    // to b.FLAC. The order stays, and so does the second a.wav.
    nlohmann::json expected = {
        {"files",
         {(root_ / "a.wav").string(), (root_ / "b.FLAC").string(), (root_ / "a.wav").string()}}};
    EXPECT_EQ(nlohmann::json::parse(answer->body), expected);

    serve.signal(stop_signal);
    EXPECT_EQ(exit_code(serve.wait()), 0);
  }
}

// A mode given when opening a file counts only if that creates it, so an existing 0644 file has to
// be narrowed separately.
TEST_F(ServeTest, TokenFileThatExistedIsNarrowedToItsOwner) {
  const fs::path token_file = root_ / "token";
  write_file(token_file, "an older, longer token that must not survive\n");
  ::chmod(token_file.c_str(), 0644);
  const int port = unused_port();
  // The --name=value spelling; the other tests that serve pass the value as a separate argument.
  Child serve(serve_program(), {"--port=" + std::to_string(port), "--token-file=" + token_file.string()});
  ASSERT_TRUE(await_serving(serve, port)) << serve.out() << serve.err();
  struct stat status{};
  ASSERT_EQ(::stat(token_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(token_file).size(), 64u);
  serve.signal(SIGTERM);
  EXPECT_EQ(exit_code(serve.wait()), 0);
}

TEST_F(ServeTest, ServiceThatCannotStartReportsAndExits1) {
  // The port bound by another program, listening or not: the service cannot
  // bind it, and connections that another program accepts there never pass
  // for this service's (a client would hold a token that program refuses).
  for (bool other_listens : {false, true}) {
    SCOPED_TRACE(other_listens ? "another program listens" : "bound, not listening");
    // Held in a variable, unlike in unused_port(), so the port stays bound while the service tries
    // to take it.
    auto taken = bind_consecutive_ports(1);
    if (other_listens) taken[0].listen();
    Child serve(serve_program(), {"--port", std::to_string(taken[0].port())});
    EXPECT_EQ(exit_code(serve.wait()), 1);
    // After the service's own report, the line that says why tavrel-serve ends.
    const std::string out = serve.out();
    // The error may open the output or start a later line, but it must stand at the start of a
    // line.
    EXPECT_TRUE(out.rfind("Error: ", 0) == 0 || out.find("\nError: ") != std::string::npos) << out;
    EXPECT_EQ(out.find("Serving on"), std::string::npos) << out;
  }
}

TEST_F(ServeTest, UnwritableTokenFileExits1BeforeServing) {
  Child serve(serve_program(), {"--port", std::to_string(unused_port()), "--token-file",
                                (root_ / "no-such-folder" / "token").string()});
  EXPECT_EQ(exit_code(serve.wait()), 1);
  // A match at position 0 also shows that nothing, not even the "Serving on" line, was printed
  // before the error.
  EXPECT_EQ(serve.out().rfind("Error: cannot write the token file ", 0), 0u) << serve.out();
}

TEST_F(ServeTest, HelpExplainsTheOptionsAndExits0) {
  Child serve(serve_program(), {"--help"});
  EXPECT_EQ(exit_code(serve.wait()), 0);
  const std::string out = serve.out();
  for (const char* part : {"--port", "--token-file", "tavrel_session", "Serving on", "SIGTERM"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(safe_for_a_terminal(out)) << out;
}

TEST_F(ServeTest, BadCommandLinesExit2WithUsage) {
  // Unknown options, missing or empty values, and ports that are no number or lie outside 1 to
  // 65535. --helpme makes sure that --help is not matched as a mere prefix.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"-x"},           {"--port"},          {"--port", "abc"},
      {"--port", "70000"}, {"--port=0"}, {"--port", "-1"}, {"--token-file"},
      {"--token-file="},   {"--helpme"}};
  for (const auto& arguments : bad) {
    Child serve(serve_program(), arguments);
    // Status 2 is for the command line alone; 1 means the service could not start, and 3 that its
    // output could not be written.
    EXPECT_EQ(exit_code(serve.wait()), 2) << arguments[0];
    EXPECT_NE(serve.err().find("Usage: tavrel-serve"), std::string::npos) << arguments[0];
    EXPECT_EQ(serve.out(), "") << arguments[0];
  }
}

TEST_F(ServeTest, LineThatCannotBeWrittenEndsWithStatus3AndOneLine) {
  for (const auto& [where, reason] : kFailingStdouts) {
    for (const auto& [arguments, what] :
         {std::pair{std::vector<std::string>{"--port", std::to_string(unused_port())}, "the address"},
          std::pair{std::vector<std::string>{"--help"}, "the help"}}) {
      SCOPED_TRACE(std::string(stdout_name(where)) + ", " + arguments[0]);
      const ProgramEnd end = run_program(serve_program().string(), arguments, where, folder_);
      // run_program restores the default action of SIGPIPE, which would kill the program on the
      // pipe nobody reads, so the program itself has to turn that into status 3.
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.exit_status, 3);
      // With /dev/full and --help this is "tavrel-serve: cannot write the help: No space left on
      // device". A null reason asks for an empty stderr.
      EXPECT_EQ(end.err, reason ? "tavrel-serve: cannot write " + std::string(what) + ": " + reason + "\n"
                                : std::string());
    }
  }
}

TEST_F(ServeTest, NamesItPrintsAreEscaped) {
  const std::string folder = (root_ / "no\x1b]0;title\x07\nsuch\xff").string();
  Child serve(serve_program(), {"--port", std::to_string(unused_port()), "--token-file", folder + "/token"});
  EXPECT_EQ(exit_code(serve.wait()), 1);
  // The doubled backslashes stand for the visible text expected: the escape byte shows as the four
  // characters \x1b, the line break as \n.
  const std::string shown = root_.string() + "/no\\x1b]0;title\\x07\\nsuch\\xff/token: ";
  const std::string out = serve.out();
  EXPECT_EQ(out.rfind("Error: cannot write the token file " + shown, 0), 0u) << out;
  EXPECT_TRUE(safe_for_a_terminal(out)) << out;
  // The only line break is the one that ends the message, so the break inside the name did not
  // split it.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // The same rule on the other path: usage errors go to stderr and repeat the user's argument.
  Child bad(serve_program(), {"--bogus\x1b[2J"});
  EXPECT_EQ(exit_code(bad.wait()), 2);
  EXPECT_NE(bad.err().find("unknown option --bogus\\x1b[2J\n"), std::string::npos) << bad.err();
  EXPECT_TRUE(safe_for_a_terminal(bad.err())) << bad.err();
}

}  // namespace
}  // namespace tavrel::testing
