#include "server/request_gate.hpp"

#include <functional>
#include <string_view>

#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/route_table.hpp"

namespace tavrel::server {
namespace {

constexpr const char* SESSION_COOKIE = "tavrel_session";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A declared Content-Length: digits only, one header. Anything else makes the
// body's end uncertain, and such a request is refused.
enum class DeclaredLength { none, valid, invalid };

DeclaredLength declared_length(const Request& req, unsigned long long& length) {
  auto count = req.headers.count("Content-Length");
  if (count == 0) return DeclaredLength::none;
  if (count > 1 || req.headers.has("Transfer-Encoding")) return DeclaredLength::invalid;
  auto text = req.headers.value("Content-Length");
  if (text.empty() || text.size() > 18) return DeclaredLength::invalid;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DeclaredLength::invalid;
    length = length * 10 + static_cast<unsigned>(c - '0');
  }
  return DeclaredLength::valid;
}

void refuse(Answer& res, int status, const Route* route, std::string_view text) {
  if (route && route->json) {
    send_final_answer(res, status, error_json(text), JSON_TYPE);
  } else {
    send_final_answer(res, status, std::string(text), TEXT_TYPE);
  }
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

void for_each_cookie(const std::string& header,
                     const std::function<void(std::string_view, std::string_view)>& visit) {
  std::string_view rest(header);
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = trim(pair.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    visit(trim(pair.substr(0, equals)), value);
  }
}

RequestGate::RequestGate(int port, std::string session_token, std::size_t body_limit)
    : session_token_(std::move(session_token)),
      body_limit_(body_limit),
      own_address_host_("127.0.0.1:" + std::to_string(port)),
      own_name_host_("localhost:" + std::to_string(port)),
      own_origin_("http://127.0.0.1:" + std::to_string(port)) {
  if (session_token_.empty()) throw ValueFailure("the session token is empty");
}

bool RequestGate::host_is_ours(const Request& req) const {
  if (req.headers.count("Host") != 1) return false;
  auto host = req.headers.value("Host");
  return host == own_address_host_ || host == own_name_host_;
}

bool RequestGate::carries_session(const Request& req) const {
  // Every cookie of that name is looked at, so that a stray one (set for
  // another port of this host, say) cannot hide ours.
  bool matched = false;
  auto headers = req.headers.count("Cookie");
  for (std::size_t i = 0; i < headers; ++i) {
    for_each_cookie(req.headers.value("Cookie", i),
                    [&](std::string_view name, std::string_view value) {
                      if (name == SESSION_COOKIE && same_secret(value, session_token_)) {
                        matched = true;
                      }
                    });
  }
  return matched;
}

bool RequestGate::admit(const Request& req, Answer& res) const {
  const Route* route = find_route(req.path);

  // A browser sends a cross-origin preflight without cookies; it carries no
  // data and gets none, so only its Host and Origin are checked.
  if (req.method == "OPTIONS" && route && host_is_ours(req) &&
      req.headers.value("Origin") == own_origin_ &&
      req.headers.has("Access-Control-Request-Method") && !req.headers.has("Content-Length") &&
      !req.headers.has("Transfer-Encoding")) {
    res.status = 204;
    res.headers.set("Access-Control-Allow-Methods", allowed_methods(*route));
    res.headers.set("Access-Control-Allow-Headers", "Content-Type");
    res.headers.set("Access-Control-Max-Age", "600");
    return false;
  }

  if (!host_is_ours(req) || !carries_session(req)) {
    refuse(res, 403, route, "Forbidden");
    return false;
  }
  if (!route) {
    refuse(res, 404, nullptr, "Not Found");
    return false;
  }
  if (!answers_method(*route, req.method)) {
    refuse(res, 405, nullptr, "Method Not Allowed");
    res.headers.set("Allow", allowed_methods(*route));
    return false;
  }
  if (req.method == "POST") {
    unsigned long long length = 0;
    switch (declared_length(req, length)) {
      case DeclaredLength::invalid:
        refuse(res, 400, nullptr, "Bad Request");
        return false;
      case DeclaredLength::valid:
        if (length > body_limit_) {
          refuse(res, 413, nullptr, "Payload Too Large");
          return false;
        }
        break;
      case DeclaredLength::none:
        break;
    }
  }
  return true;
}

void RequestGate::finish_answer(const Request& req, Answer& res) const {
  res.headers.remove("Access-Control-Allow-Origin");
  res.headers.remove("Access-Control-Allow-Credentials");
  if (req.headers.count("Origin") == 1 && req.headers.value("Origin") == own_origin_) {
    res.headers.set("Access-Control-Allow-Origin", own_origin_);
    res.headers.set("Access-Control-Allow-Credentials", "true");
  }
  res.headers.set("Vary", "Origin");
}

}  // namespace tavrel::server
