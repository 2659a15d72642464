// What the service checks of every request before a route sees it and before
// any of its body is read, and the cross-origin headers of every answer.
//
// In order: the access guard (Host 127.0.0.1:PORT or localhost:PORT, cookie
// tavrel_session holding the session token) answers 403; a path outside the
// route table 404; a method its route does not take 405 with Allow; an upload
// declaring a body over the limit 413, one whose body length is unclear 400.
// A refused request's connection ends with the answer. The gate sees every
// request the service could read, before anything else does: byte ranges,
// bodies and routes come after it. Immutable once made; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/http_message.hpp"


namespace tavrel::server {

class RequestGate {
 public:
  // `session_token` must not be empty (a ValueFailure otherwise: an empty
  // token would admit an empty cookie).
  RequestGate(int port, std::string session_token, std::size_t body_limit);

  // True when the request may go on to its route. Otherwise `res` holds the
  // refusal, or, for a cross-origin preflight from the service's own origin,
  // the answer to it.
  bool admit(const Request& req, Answer& res) const;

  // Adds the cross-origin grant when the request comes from the service's own
  // origin (and only then), and "Vary: Origin".
  void finish_answer(const Request& req, Answer& res) const;

  const std::string& own_origin() const { return own_origin_; }

 private:
  bool host_is_ours(const Request& req) const;
  bool carries_session(const Request& req) const;

  std::string session_token_;
  std::size_t body_limit_;
  std::string own_address_host_;  // 127.0.0.1:PORT
  std::string own_name_host_;     // localhost:PORT
  std::string own_origin_;        // http://127.0.0.1:PORT
};

// True when `a` and `b` are equal, in a time that does not depend on where
// they first differ. Sizes are not secret.
bool same_secret(std::string_view a, std::string_view b);

// Calls `visit(name, value)` for each cookie of a Cookie header value
// ("a=1; b=2"), in order, blanks around names and values and double quotes
// around a value removed; pairs without "=" are skipped.
void for_each_cookie(const std::string& header,
                     const std::function<void(std::string_view, std::string_view)>& visit);

}  // namespace tavrel::server
