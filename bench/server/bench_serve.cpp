// A bench-only stand-in for tavrel-serve: the service without a window.
// Usage: bench_serve --token-file PATH [--port N] [FILE...]
// Writes the session token to PATH (mode 0600), prints "Serving on URL" and
// serves until killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/server.hpp"

int main(int argc, char** argv) {
  using namespace tavrel::server;
  ServiceContext context;
  std::string token_file;
  int port = 8150;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--token-file" && i + 1 < argc) {
      token_file = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      context.opened_files.push_back(arg);
    }
  }
  context.session_token = make_session_token();
  context.resource_folder = find_resource_folder("/proc/self/exe");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) context.resource_folder = find_resource_folder(std::string(self, n));
  StartupError error;
  context.startup_error = &error;
  if (!token_file.empty()) {
    int fd = open(token_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, context.session_token.data(), context.session_token.size()) < 0) return 1;
    close(fd);
  }
  std::printf("Serving on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  run_server(port, context);
  return 1;
}
