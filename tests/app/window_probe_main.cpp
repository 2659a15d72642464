// Test program: one window of the window component on an address, with a
// session token.  Usage: tavrel_window_probe URL TOKEN
#include <cstdio>

#include "app/window.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrel_window_probe URL TOKEN\n");
    return 2;
  }
  tavrel::app::WindowSpec wanted;
  wanted.url = argv[1];
  wanted.session_token = argv[2];
  if (auto reason = tavrel::app::load_window_component(argc, argv)) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  wanted.title = "Probe";
  wanted.width = 640;
  wanted.height = 480;
  tavrel::app::create_window(wanted);
  tavrel::app::run_windows();
  return 0;
}
