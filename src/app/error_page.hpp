// The page that the error window shows when the local service did not come up.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::app {

// `text` with each "&", "<" and ">" written as its character reference, so
// that it shows exactly as written inside HTML.
std::string escape_html(std::string_view text);

// The whole error page: a body holding the heading "Server Failed to Start"
// and a preformatted block with `failure_text`, escaped.
std::string error_page_html(std::string_view failure_text);

}  // namespace tavrel::app
