/*
 * Takes a raw request target apart and looks up header fields and parameters. read_target splits
 * the target and passes each part through percent_decode; the pairs it stores are what
 * Request::param searches. Header lookups compare names through same_name, which folds ASCII case,
 * while parameter names must match exactly.
 */
#include "server/http_message.hpp"

#include <algorithm>

namespace tavrel::server {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void HeaderFields::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HeaderFields::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HeaderFields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return same_name(field.name, name); });
}

std::size_t HeaderFields::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& field) { return same_name(field.name, name); }));
}

std::string HeaderFields::value(std::string_view name, std::size_t index) const {
  for (const Field& field : fields_) {
    // The index drops only on a matching name, since && skips the decrement otherwise: with index
    // 1, the first match lowers it to 0 and the second is returned.
    if (same_name(field.name, name) && index-- == 0) return field.value;
  }
  return {};
}

std::string Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        // With the loop's own ++i this passes the whole escape. Decoded bytes are not looked at
        // again, so "%2541" gives "%41" and "%2B" stays a plus.
        i += 2;
        continue;
      }
    }
    decoded += plus_is_blank && c == '+' ? ' ' : c;
  }
  return decoded;
}

void read_target(Request& request) {
  const std::string_view target(request.target);
  const std::size_t question = target.find('?');
  request.path = percent_decode(target.substr(0, question), false);
  request.params.clear();
  if (question == std::string_view::npos) return;
  std::string_view query = target.substr(question + 1);
  // A fragment is never sent by a browser; one sent anyway is not a parameter.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    // The text is split before it is decoded, so an encoded "%26" or "%3D" stays inside its name
    // or value. Only the first "=" divides: "a=b=c" gives "a" and "b=c".
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    request.params.emplace_back(percent_decode(pair.substr(0, equals), true),
                                equals == std::string_view::npos ? std::string()
                                                                 : percent_decode(pair.substr(equals + 1), true));
  }
}

}  // namespace tavrel::server
