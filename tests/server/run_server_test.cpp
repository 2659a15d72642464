// run_server's own life: a failed set-up, a port already taken, an orderly
// stop; and the session token and resource folder helpers.
#include <sys/socket.h>

#include <cstdio>
#include <set>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "service_fixture.hpp"

namespace tavrel::testing {
namespace {

// Console lines written while it lives, collected from a temporary file.
class ConsoleCapture {
 public:
  // Both streams go to one file, so `text()` sees all console lines in the order they were
  // written.
  ConsoleCapture() : file_(std::tmpfile()) { set_console_streams(file_, file_); }
  ~ConsoleCapture() {
    // The streams are put back before the file is closed; otherwise the console would be left
    // holding a closed file.
    set_console_streams(stdout, stderr);
    std::fclose(file_);
  }
  // Flushes first so that buffered lines are included, then reads from the start to the end of the
  // file. Call it once the service has stopped, so that no other thread is writing meanwhile.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
};

// Leaves `startup_error` and `stopper` unset: RunningService points them at its own members, and a
// test that calls run_server directly must set what it needs. The folder gets no page here.
server::ServiceContext context_for(const fs::path& resources) {
  server::ServiceContext context;
  context.session_token = server::make_session_token();
  context.resource_folder = resources;
  return context;
}

TEST(RunServer, SetUpFailureIsRecordedAndNothingListens) {
  TempFolder resources;
  auto context = context_for(resources.path());
  context.setup_hook = [] { throw OtherFailure("the measurement module cannot be loaded"); };
  // Declared before the service and so destroyed after it: the service thread has ended by the
  // time the console streams are restored.
  ConsoleCapture console;
  RunningService service(context);
  // Joins the thread, so the recorded error and the console text are final when they are checked.
  // This works even if run_server has already returned, as the thread stays joinable until then.
  service.stop();

  ASSERT_TRUE(service.returned());
  EXPECT_FALSE(port_accepts(service.port()));
  auto text = service.startup_error().read();
  ASSERT_TRUE(text);
  // The message, a line break, then the trace: several lines of calls ending
  // with the kind and the message.
  const std::string message = "the measurement module cannot be loaded";
  // `rfind` with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(text->rfind(message + "\n", 0), 0u) << *text;
  std::string trace = text->substr(message.size() + 1);
  // At least two line breaks mean three lines or more: calls first, then the line with the kind
  // and message.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
  EXPECT_TRUE(trace.ends_with("OtherFailure: " + message)) << trace;
  EXPECT_NE(trace.find("run_server"), std::string::npos) << trace;
  // One console message carrying the whole text.
  EXPECT_EQ(console.text(), "HTTP server error: " + *text + "\n");
}

TEST(RunServer, StandardExceptionInSetUpIsAnOtherFailure) {
  TempFolder resources;
  auto context = context_for(resources.path());
  // The exception is not one of the program's own failure types, yet the trace must end with the
  // kind OtherFailure and the original message.
  context.setup_hook = [] { throw std::runtime_error("library refused to start"); };
  ConsoleCapture console;
  RunningService service(context);
  service.stop();
  auto text = service.startup_error().read();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("library refused to start\n", 0), 0u);
  EXPECT_TRUE(text->ends_with("OtherFailure: library refused to start")) << *text;
}

TEST(RunServer, EmptySessionTokenIsASetUpFailure) {
  TempFolder resources;
  auto context = context_for(resources.path());
  // Only the token is spoiled, and no hook is set, so the failure comes from run_server's own
  // check of the context.
  context.session_token.clear();
  ConsoleCapture console;
  RunningService service(context);
  service.stop();
  EXPECT_FALSE(port_accepts(service.port()));
  auto text = service.startup_error().read();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("ValueFailure: the session token is empty")) << *text;
}

TEST(RunServer, PortTakenByAnotherProcessIsAFailureNamingThePort) {
  // The other socket allows port sharing (SO_REUSEPORT), as the HTTP library
  // does by default; the service must still not share the port with it.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // `sin_port` is still 0 here, so the system picks a free port; getsockname then fills in which
  // one, for the service to be given.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);

  TempFolder resources;
  ConsoleCapture console;
  RunningService service(context_for(resources.path()), port);
  service.stop();
  ::close(other);

  ASSERT_TRUE(service.returned());
  auto text = service.startup_error().read();
  ASSERT_TRUE(text);
  // The reason after the port is the system's text for EADDRINUSE, followed by the line break that
  // separates message from trace.
  EXPECT_EQ(text->rfind("cannot listen on 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use\n",
                        0),
            0u)
      << *text;
  EXPECT_EQ(console.text(), "HTTP server error: " + *text + "\n");
}

TEST(RunServer, StopEndsServingWithoutAFailure) {
  TempFolder resources;
  fs::create_directories(resources.path() / "templates");
  write_file(resources.path() / "templates" / "index.html", PAGE_TEXT);
  auto context = context_for(resources.path());
  RunningService service(context);
  ASSERT_TRUE(port_accepts(service.port()));
  // A client holding a keep-alive connection open does not keep it from
  // ending once the client goes.
  {
    httplib::Client c("127.0.0.1", service.port());
    c.set_default_headers({{"Cookie", "tavrel_session=" + context.session_token}});
    auto res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  service.stop();
  EXPECT_TRUE(service.returned());
  // An orderly stop must record nothing: a value here would be taken for a failed set-up.
  EXPECT_FALSE(service.startup_error().read());
  EXPECT_FALSE(port_accepts(service.port()));
}

TEST(RunServer, StopBeforeListeningReturnsWithoutListening) {
  TempFolder resources;
  server::ServiceStopper stopper;
  // Stopped before run_server is called. RunningService cannot show this case, because it owns its
  // stopper and starts the thread in its constructor.
  stopper.stop();
  auto context = context_for(resources.path());
  context.stopper = &stopper;
  server::StartupError error;
  context.startup_error = &error;
  // Runs on the test's own thread, so if the earlier stop were forgotten the call would go on
  // serving and the test would never end.
  server::run_server(free_port(), context);  // returns at once
  EXPECT_FALSE(error.read());
}

TEST(SessionToken, Is64LowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string token = server::make_session_token();
    // 64 hex digits carry 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  // A set drops repeats, so its size is 100 only if all the tokens differ.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ResourceFolder, BesideTheProgramWhenItHoldsThePageElseSharedData) {
  TempFolder root;
  fs::create_directories(root.path() / "build" / "templates");
  write_file(root.path() / "build" / "templates" / "index.html", PAGE_TEXT);
  fs::create_directories(root.path() / "usr" / "bin");

  // The program file itself is never created: the folder is worked out from its path and from
  // whether the page lies beside it.
  EXPECT_EQ(server::find_resource_folder(root.path() / "build" / "tavrel"), root.path() / "build");
  // usr/bin holds no page, so the answer is the share folder next to bin. That folder does not
  // exist here, so it is returned without having to hold a page. Paths compare by their parts, so
  // a result spelled "usr/bin/../share/tavrel" would not be equal.
  EXPECT_EQ(server::find_resource_folder(root.path() / "usr" / "bin" / "tavrel"),
            root.path() / "usr" / "share" / "tavrel");
  EXPECT_EQ(server::find_resource_folder("/usr/bin/tavrel"), fs::path("/usr/share/tavrel"));
}

}  // namespace
}  // namespace tavrel::testing
