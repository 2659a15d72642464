// A private X server (Xvfb) for window tests, and what the tests ask of it:
// finding a top-level window by title, its size and size hints, and closing
// it the way a window manager does (WM_DELETE_WINDOW).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace tavrel::testing {

// Xvfb on a display number of its own choosing, ended with the fixture.
class VirtualDisplay {
 public:
  VirtualDisplay()
      : server_("/usr/bin/Xvfb",
                {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"}) {
    bool announced = eventually([&] {
      std::string out = server_.out();
      return !out.empty() && out.back() == '\n';
    });
    if (!announced) throw std::runtime_error("Xvfb did not start: " + server_.err());
    name_ = ":" + server_.out().substr(0, server_.out().size() - 1);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + name_);
    XErrorHandler before = XSetErrorHandler(ignore_vanished_windows);
    if (before != ignore_vanished_windows) default_handler() = before;
  }
  ~VirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // The DISPLAY value of this server (":N").
  const std::string& name() const { return name_; }
  Display* x() const { return display_; }

  // A viewable top-level window whose _NET_WM_NAME is `title`.
  std::optional<Window> find_window(const std::string& title) const {
    XSync(display_, False);
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
      if (attributes.map_state == IsViewable && window_title(children[i]) == title) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::string window_title(Window window) const {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return title;
  }

  std::pair<int, int> size(Window window) const {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  // The minimum size from WM_NORMAL_HINTS; nullopt when none is advertised.
  std::optional<std::pair<int, int>> minimum_size(Window window) const {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return std::nullopt;
    if ((hints.flags & PMinSize) == 0) return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  // A window listed a moment ago may be gone when its attributes or title
  // are asked (a dialog closing): Xlib's default handler would end the test
  // program over it. Such a window just is not found; any other error still
  // is handled as by default.
  static int ignore_vanished_windows(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow) return 0;
    return default_handler() ? default_handler()(display, error) : 0;
  }
  static XErrorHandler& default_handler() {
    static XErrorHandler handler = nullptr;
    return handler;
  }

  Child server_;
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace tavrel::testing
