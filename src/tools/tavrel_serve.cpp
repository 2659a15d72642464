// tavrel-serve: Tavrel's local HTTP service without a window, for scripts and
// automated clients (and the page's browser tests).
//
//   tavrel-serve [--port N] [--token-file PATH] [FILE...]
//
// The audio files are filtered exactly as the application filters its launch
// arguments. Prints "Serving on http://127.0.0.1:PORT" once the service
// accepts connections and runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/launch_state.hpp"
#include "app/loopback_probe.hpp"
#include "app/server_thread.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "server/server.hpp"
#include "tools/command_line.hpp"
#include "tools/escaping_stream.hpp"

namespace {

using namespace tavrel;

constexpr const char* kUsage = "Usage: tavrel-serve [--port N] [--token-file PATH] [FILE...]";

constexpr const char* kHelp = R"(Usage: tavrel-serve [--port N] [--token-file PATH] [FILE...]

Runs Tavrel's local HTTP service on 127.0.0.1 without a window, for scripts
and automated clients.

  FILE...            audio files to offer at /opened-files. As in the
                     application, only existing regular files ending in .aac,
                     .aif, .aiff, .flac, .m4a, .mp3, .ogg or .wav (any letter
                     case) count; other arguments are skipped without a word.
                     Put "--" before a file name that begins with "-".
  --port N           listen on port N (1 to 65535); by default the first port
                     from 8100 to 8199 on which nothing accepts connections
  --token-file PATH  write this run's session token to PATH (created or
                     replaced with mode 0600; the token alone, no line break)
  -h, --help         show this help and exit

Every request must carry the session token as the cookie
"tavrel_session=TOKEN" and the Host header "127.0.0.1:PORT" or
"localhost:PORT"; others are refused with status 403.

Once the service accepts connections, one line is printed on standard output:
  Serving on http://127.0.0.1:PORT
The service then runs until SIGINT or SIGTERM, and the program exits with
status 0. When the service cannot start, the reason is printed and the exit
status is 1; a bad command line gives status 2. When that line (or this help)
cannot be written, the reason goes to stderr (nothing when the reader has
stopped reading) and the exit status is 3; later lines that cannot be written
are dropped and the service goes on. Control characters and bytes that are
not UTF-8 in names it prints are shown as escapes such as \n, \x1b and \xff.)";

struct Options {
  std::optional<int> port;
  std::optional<std::string> token_file;
  std::vector<std::string> files;
  bool help = false;
};

// Parses the command line; the text of the problem when it is bad.
std::optional<std::string> parse(int argc, char** argv, Options& options) {
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
      options.files.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      only_files = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      continue;
    }
    // --name VALUE or --name=VALUE
    std::string_view name = argument.substr(0, argument.find('='));
    if (name != "--port" && name != "--token-file") {
      return "unknown option " + std::string(argument);
    }
    std::string value;
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::string(name) + " needs a value";
    }
    if (name == "--port") {
      bool digits = !value.empty() && value.size() <= 5 &&
                    value.find_first_not_of("0123456789") == std::string::npos;
      int port = digits ? std::stoi(value) : 0;
      if (port < 1 || port > 65535) return "--port needs a number from 1 to 65535";
      options.port = port;
    } else {
      if (value.empty()) return "--token-file needs a path";
      options.token_file = value;
    }
  }
  return std::nullopt;
}

// Writes the token to `path`, readable by its owner only. The file is made
// with mode 0600 and an existing file is narrowed to 0600 before the token
// goes in, so the token is never readable by others.
std::optional<std::string> write_token_file(const std::string& path, const std::string& token) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_description(errno);
  std::optional<std::string> problem;
  if (::fchmod(fd, 0600) != 0) problem = os_description(errno);
  std::size_t written = 0;
  while (!problem && written < token.size()) {
    ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = os_description(errno);
    else written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !problem) problem = os_description(errno);
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  tools::keep_standard_descriptors();
  // A client that stops reading stdout must not end the service.
  tools::ignore_broken_pipes();
  // Names in the console's lines (of requests, too) are escaped; its lines
  // may span several, such as a failure and its trace.
  std::FILE* diagnostics = tools::open_escaping_stream(stdout, tools::LineBreaks::kept);
  std::FILE* traces = tools::open_escaping_stream(stderr, tools::LineBreaks::kept);
  set_console_streams(diagnostics ? diagnostics : stdout, traces ? traces : stderr);
  Options options;
  if (std::optional<std::string> problem = parse(argc, argv, options)) {
    console_trace("tavrel-serve: " + tools::printable(*problem) + "\n" + kUsage +
                  "\nTry 'tavrel-serve --help' for more.");
    return 2;
  }
  if (options.help) {
    if (int error = tools::write_line(stdout, kHelp)) {
      return tools::report_output_failure("tavrel-serve", "the help", error);
    }
    return 0;
  }

  // Every thread started from here on inherits the blocked signals, so only
  // the main thread's sigwait receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<const char*> arguments{argv[0]};
  for (const std::string& file : options.files) arguments.push_back(file.c_str());
  app::capture_opened_files(static_cast<int>(arguments.size()), arguments.data());
  app::PORT = options.port ? *options.port : app::find_free_port();

  try {
    server::ServiceContext context = app::launch_service_context();
    if (options.token_file) {
      if (std::optional<std::string> problem =
              write_token_file(*options.token_file, context.session_token)) {
        console_line("Error: cannot write the token file " + tools::printable(*options.token_file) +
                     ": " + *problem);
        return 1;
      }
    }
    app::start_server_thread(app::PORT, std::move(context));
  } catch (...) {
    FailureReport report = describe_current_failure();
    console_line("Error: " + report.message + "\n" + report.trace);
    return 1;
  }

  if (!app::wait_until_listening(app::PORT, 30.0)) {
    console_line("Error: " + app::startup_failure_text());
    app::end_process(1);
  }
  // Scripts wait for this line: a run whose line is lost is no use to them.
  if (int error = tools::write_line(stdout, "Serving on http://127.0.0.1:" + std::to_string(app::PORT))) {
    app::end_process(tools::report_output_failure("tavrel-serve", "the address", error));
  }

  int received = 0;
  while (sigwait(&stop_signals, &received) != 0) {
  }
  app::end_process(0);
}
