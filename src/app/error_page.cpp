/*
 * Builds a complete HTML page reporting a failed server start, with the failure text escaped and
 * set in a pre element so its line breaks survive.
 */
#include "app/error_page.hpp"

namespace tavrel::app {

// One pass over the input, so added ampersands are not escaped again: "a<&" gives "a&lt;&amp;".
// Quotes stay unchanged, so use the result as element text, not inside an attribute.
std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string error_page_html(std::string_view failure_text) {
  return "<html><body style=\"font-family: system-ui; padding: 40px; background: #ECEEF2; "
         "color: #0055FF;\"><h1>Server Failed to Start</h1><pre style=\"background: #fff; "
         "padding: 20px; border: 1px solid #0055FF;\">" +
         escape_html(failure_text) + "</pre></body></html>";
}

}  // namespace tavrel::app
