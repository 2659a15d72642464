// The window component of a build without WebKitGTK: never available, so the
// application says why and ends.
#include "app/window.hpp"

namespace tavrel::app {

std::optional<std::string> load_window_component(int&, char**&) {
  return std::string("this build has no window support");
}

void create_window(const WindowSpec&) {}

void run_windows() {}

}  // namespace tavrel::app
