// The window component's web view against a real HTTP server on loopback:
// the session cookie is in place before the first request and hidden from
// page scripts, page console lines reach the console, and the page cannot
// navigate to another origin; files dragged in from another program reach the
// page as local paths; a download asks where to save and saves there; the
// page's request for a folder opens the desktop's folder chooser, and the
// folder picked comes back to the page.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "x11_support.hpp"

namespace tavrel::testing {
namespace {

// An HTTP server on 127.0.0.1 at a port of its own, serving on a thread.
class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& routes() { return server_; }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(WindowComponent, CookieBeforeFirstLoadConsoleForwardedForeignNavigationBlocked) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  LoopbackServer service, elsewhere;

  std::mutex mutex;
  std::vector<std::string> page_cookies;    // Cookie header of each "/" request
  std::optional<std::string> script_cookie;  // document.cookie as the page saw it
  std::optional<std::string> report_cookie;  // Cookie header of the page's fetch
  std::atomic<int> foreign_requests{0};

  const std::string escape = elsewhere.origin() + "/escape";
  service.routes().Get("/", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      page_cookies.push_back(request.get_header_value("Cookie"));
    }
    response.set_content(
        "<!doctype html><html><body><script>\n"
        "console.log('probe page loaded');\n"
        "fetch('/report?cookie=' + encodeURIComponent(document.cookie)).then(() => {\n"
        "  location.href = '" + escape + "';\n"
        "});\n"
        "</script></body></html>",
        "text/html");
  });
  service.routes().Get("/report", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    script_cookie = request.get_param_value("cookie");
    report_cookie = request.get_header_value("Cookie");
    response.set_content("{}", "application/json");
  });
  elsewhere.routes().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++foreign_requests;
    response.set_content("escaped", "text/plain");
  });
  service.start();
  elsewhere.start();

  VirtualDisplay display;
  Child probe(program_folder() / "tavrel_window_probe", {service.origin(), token},
              {{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", std::nullopt}});
  const std::string blocked = "Blocked navigation to " + escape;
  bool finished = eventually([&] {
    return probe.out().find(blocked) != std::string::npos || probe.poll().has_value();
  });
  ASSERT_TRUE(finished && !probe.poll()) << "stdout:\n" << probe.out() << "\nstderr:\n" << probe.err();

  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(page_cookies.empty());
    EXPECT_EQ(page_cookies.front(), "tavrel_session=" + token) << "first request for the page";
    EXPECT_EQ(script_cookie, "") << "the session cookie is HttpOnly";
    EXPECT_EQ(report_cookie, "tavrel_session=" + token);
  }
  EXPECT_EQ(foreign_requests.load(), 0);

  std::optional<Window> window = display.find_window("Probe");
  ASSERT_TRUE(window);
  display.request_close(*window);
  int status = probe.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The web process writes page console lines when it ends at the latest.
  EXPECT_NE((probe.out() + probe.err()).find("probe page loaded"), std::string::npos)
      << probe.out() << probe.err();
}

TEST(WindowComponent, FilesDroppedFromAnotherProgramReachThePageAsPaths) {
  LoopbackServer service;
  service.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<!doctype html><html><body style='margin:0;height:100vh'><script>\n"
        "window.tavrelAddLocalFiles = (paths) => console.log('dropped ' + JSON.stringify(paths));\n"
        "console.log('drop target ready');\n"
        "</script></body></html>",
        "text/html");
  });
  service.start();

  TempFolder folder;
  const std::string first = (folder.path() / "a.wav").string();
  const std::string second = (folder.path() / "b c \"quoted\".flac").string();
  write_file(first, "x");
  write_file(second, "x");

  VirtualDisplay display;
  const std::map<std::string, std::optional<std::string>> environment = {
      {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", std::nullopt}};
  Child probe(program_folder() / "tavrel_window_probe", {service.origin(), "token"}, environment);
  Child source(program_folder() / "tavrel_drag_source", {first, second}, environment);
  ASSERT_TRUE(eventually([&] {
    return probe.out().find("Page log: drop target ready") != std::string::npos &&
           display.find_window("Drag Source") && display.find_window("Probe");
  })) << probe.out() << probe.err() << source.err();

  // Press inside the source window (at 700, 0), drag onto the page (at 0, 0),
  // release.
  Child mouse("/usr/bin/xdotool",
              {"mousemove", "800", "100", "mousedown", "1", "sleep", "0.2", "mousemove", "780",
               "110", "sleep", "0.2", "mousemove", "400", "200", "sleep", "0.3", "mousemove",
               "300", "220", "sleep", "0.3", "mouseup", "1"},
              environment);
  EXPECT_EQ(mouse.wait(), 0) << mouse.err();

  const std::string expected = "Page log: dropped " + nlohmann::json({first, second}).dump();
  EXPECT_TRUE(eventually([&] { return probe.out().find(expected) != std::string::npos; }))
      << "expected: " << expected << "\nstdout:\n" << probe.out() << "\nstderr:\n" << probe.err();
}

TEST(WindowComponent, DownloadAsksWhereToSaveAndSavesThere) {
  LoopbackServer service;
  service.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<!doctype html><html><body><script>\n"
        "const link = document.createElement('a');\n"
        "link.href = URL.createObjectURL(new Blob(['measured: -23.00 LUFS'], {type: 'text/csv'}));\n"
        "link.download = 'loudness.csv';\n"
        "document.body.appendChild(link);\n"
        "link.click();\n"
        "</script></body></html>",
        "text/html");
  });
  service.start();

  TempFolder folder;
  const fs::path target = folder.path() / "saved here.csv";
  VirtualDisplay display;
  const std::map<std::string, std::optional<std::string>> environment = {
      {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", std::nullopt},
      {"GSETTINGS_BACKEND", "memory"}};
  Child probe(program_folder() / "tavrel_window_probe", {service.origin(), "token"}, environment);
  std::optional<Window> chooser;
  ASSERT_TRUE(eventually([&] { return (chooser = display.find_window("Save File")).has_value(); }))
      << probe.out() << probe.err();

  // Replace the suggested name with a full path and accept.
  const std::string id = std::to_string(*chooser);
  // Separate runs: keys then go through XTest like a real keyboard's rather
  // than as events sent to a window (which GTK ignores), and `type` takes
  // every word after it as text.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"windowfocus", "--sync", id},
        std::vector<std::string>{"key", "ctrl+a"},
        std::vector<std::string>{"type", "--delay", "10", target.string()},
        std::vector<std::string>{"key", "Return"}}) {
    Child xdotool("/usr/bin/xdotool", command, environment);
    EXPECT_EQ(xdotool.wait(), 0) << command[0] << ": " << xdotool.err();
  }
  EXPECT_TRUE(eventually([&] { return read_file(target) == "measured: -23.00 LUFS"; }))
      << probe.out() << probe.err();
}

TEST(WindowComponent, FolderChooserOpensAndHandsThePickedFolderToThePage) {
  TempFolder folder;
  const fs::path exports = folder.path() / "Exports";
  fs::create_directories(exports);
  LoopbackServer service;
  service.routes().Get("/", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<!doctype html><html><body><script>\n"
        "window.tavrelFolderChosen = (path) => console.log('chosen ' + JSON.stringify(path));\n"
        "window.webkit.messageHandlers.tavrelChooseFolder.postMessage(" +
            nlohmann::json(exports.string()).dump() +
            ");\n"
            "</script></body></html>",
        "text/html");
  });
  service.start();

  VirtualDisplay display;
  const std::map<std::string, std::optional<std::string>> environment = {
      {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", std::nullopt}, {"GSETTINGS_BACKEND", "memory"}};
  Child probe(program_folder() / "tavrel_window_probe", {service.origin(), "token"}, environment);
  std::optional<Window> chooser;
  ASSERT_TRUE(eventually([&] { return (chooser = display.find_window("Choose a Folder for the Copies")).has_value(); }))
      << probe.out() << probe.err();

  // The chooser opens in the folder the page named: Select takes it.
  const std::string id = std::to_string(*chooser);
  for (std::vector<std::string> command :
       {std::vector<std::string>{"windowfocus", "--sync", id}, std::vector<std::string>{"key", "alt+s"}}) {
    Child xdotool("/usr/bin/xdotool", command, environment);
    EXPECT_EQ(xdotool.wait(), 0) << command[0] << ": " << xdotool.err();
  }
  const std::string expected = "Page log: chosen " + nlohmann::json(exports.string()).dump();
  EXPECT_TRUE(eventually([&] { return probe.out().find(expected) != std::string::npos; }))
      << "expected: " << expected << "\nstdout:\n" << probe.out() << "\nstderr:\n" << probe.err();
}

}  // namespace
}  // namespace tavrel::testing
