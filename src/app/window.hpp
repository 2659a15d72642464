// The window component: native windows with an embedded web view, and a run
// loop on the main thread. Two operations, as the start-up sequence needs.
// Main thread only; not thread-safe.
//
// What every web view does besides showing its content: nothing it stores
// outlives the process (ephemeral storage); media may play without a click;
// page console messages and uncaught errors become console lines ("Page log:
// ..."); a view on an address stays on that address's origin (navigation
// elsewhere is refused with a console line, new windows are not opened);
// files dragged onto it from another program are handed to the page by
// calling window.tavrelAddLocalFiles([absolute paths]) when the page defines
// it; a download asks where to save with a file chooser; a page that posts
// to window.webkit.messageHandlers.tavrelChooseFolder (the folder to start
// in, or "") gets the desktop's folder chooser, and the folder picked (or
// null) through window.tavrelFolderChosen(path).
#pragma once

#include <optional>
#include <string>

namespace tavrel::app {

struct WindowSpec {
  std::string title;
  std::string url;    // an address to load, or
  std::string html;   // an HTML text to show (when url is empty)
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  // Cookie tavrel_session set in the view's (ephemeral) context before `url`
  // is loaded; empty for none.
  std::string session_token;
};

// Loads the component. Returns the reason when it is not available (no
// display, or a build without the window); nullopt when it is ready.
std::optional<std::string> load_window_component(int& argc, char**& argv);

// Creates a window (shown by run_windows); call after load_window_component
// succeeded. With a session token, the cookie tavrel_session (HttpOnly,
// SameSite Strict, for the address's host, path /) is set before `url` loads.
void create_window(const WindowSpec& window);

// Shows the windows created so far and handles their events on the calling
// thread; returns when every window has been closed.
void run_windows();

}  // namespace tavrel::app
