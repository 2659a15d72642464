// The body of a small JSON request (/export, /write-tags) read whole, with a
// limit, so that a route gets text or has already been answered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_message.hpp"

namespace tavrel::server {

// The whole body as text. None when there is nothing to handle: a body
// longer than `limit` has been answered 413 with `too_large` (and the rest
// is left unread); a client that went away or sent broken framing gets no
// answer.
std::optional<std::string> read_small_body(BodyReader& body, Answer& res, std::size_t limit,
                                           std::string_view too_large);

}  // namespace tavrel::server
