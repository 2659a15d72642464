/*
 * Gathers a request body piece by piece into one string, giving up at the piece that would exceed
 * the limit.
 */
#include "server/small_body.hpp"

#include "server/answers.hpp"

namespace tavrel::server {

std::optional<std::string> read_small_body(BodyReader& body, Answer& res, std::size_t limit,
                                           std::string_view too_large) {
  std::string text;
  bool over = false;
  const BodyReader::Outcome outcome = body.read([&](const char* data, std::size_t size) {
    // Tested before appending: exactly `limit` bytes still pass.
    if (text.size() + size > limit) {
      over = true;
      return false;
    }
    text.append(data, size);
    return true;
  });
  // Comes before the outcome check, which returns without an answer.
  if (over) {
    send_final_answer(res, 413, error_json(too_large), JSON_TYPE);
    return std::nullopt;
  }
  if (outcome != BodyReader::Outcome::whole) return std::nullopt;
  return text;
}

}  // namespace tavrel::server
