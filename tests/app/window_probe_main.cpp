// Test program: one window of the window component on an address, with a
// session token.  Usage: tavrel_window_probe URL TOKEN
#include <cstdio>

#include "app/window.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrel_window_probe URL TOKEN\n");
    return 2;
  }
  tavrel::app::WindowSpec spec;
  spec.url = argv[1];
  spec.session_token = argv[2];
  if (auto reason = tavrel::app::load_window_component(argc, argv)) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return 1;
  }
  spec.title = "Probe";
  spec.width = 640;
  spec.height = 480;
  tavrel::app::create_window(spec);
  tavrel::app::run_windows();
  return 0;
}
