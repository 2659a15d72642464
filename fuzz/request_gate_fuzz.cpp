// Fuzzes the request gate: the Cookie header reader, the secret comparison,
// and RequestGate::admit and finish_answer on requests made from the input
// (method, path and Host, Cookie, Origin, Content-Length and other headers,
// some near what the gate wants, some anything). The gate's decision is
// checked against a plain model of the rules in its header, so that a
// request without our Host and session cookie is never let through.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "fuzz_check.hpp"
#include "server/answers.hpp"
#include "server/http_message.hpp"
#include "server/request_gate.hpp"
#include "server/route_table.hpp"

namespace {

using tavrel::server::for_each_cookie;
using tavrel::server::RequestGate;
using tavrel::server::same_name;
using tavrel::server::same_secret;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

std::string without(std::string text, std::string_view banned) {
  std::erase_if(text, [&](char c) { return banned.find(c) != std::string_view::npos; });
  return text;
}

std::string blanks(FuzzedDataProvider& fdp) {
  static const char* const choices[] = {"", "", " ", "\t", "  ", " \t "};
  return fdp.PickValueInArray(choices);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the pairs of a made Cookie header leave out, to be read back as made
// (a request head cannot carry a NUL in a header value).
constexpr std::string_view kNotInNames(";=\0", 3);
constexpr std::string_view kNotInValues(";\0", 2);

std::vector<std::pair<std::string, std::string>> read_cookies(const std::string& header) {
  Pairs visited;
  for_each_cookie(header, [&](std::string_view name, std::string_view value) {
    // Views into the header itself, trimmed, one pair each.
    for (std::string_view part : {name, value}) {
      FUZZ_CHECK(part.empty() || (part.data() >= header.data() &&
                                  part.data() + part.size() <= header.data() + header.size()),
                 "cookie parts are views into the header");
      FUZZ_CHECK(part.find(';') == std::string_view::npos, "a cookie part holds no ';'");
    }
    FUZZ_CHECK(name.find('=') == std::string_view::npos, "a cookie name holds no '='");
    FUZZ_CHECK(trimmed(name) == name, "blanks around a name are removed");
    visited.emplace_back(name, value);
  });
  return visited;
}

// A Cookie header made of pairs, with what for_each_cookie must visit.
std::string make_cookie_header(FuzzedDataProvider& fdp, const std::string& token, Pairs& expected) {
  std::string header;
  const int count = fdp.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < count; ++i) {
    if (i > 0) header += ";" + blanks(fdp);
    std::string name;
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
      case 0: name = "tavrel_session"; break;
      case 1: name = "Tavrel_session"; break;
      default: name = without(fdp.ConsumeRandomLengthString(16), kNotInNames);
    }
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) {
      header += name;  // no "=": skipped
      continue;
    }
    // A token holding ';' or NUL cannot be sent in a cookie: what is left of
    // it is.
    const std::string sendable = without(token, kNotInValues);
    std::string value;
    switch (fdp.ConsumeIntegralInRange(0, 4)) {
      case 0: value = sendable; break;
      case 1: value = "\"" + sendable + "\""; break;
      case 2: value = sendable.substr(0, sendable.empty() ? 0 : sendable.size() - 1); break;
      default: value = without(fdp.ConsumeRandomLengthString(24), kNotInValues);
    }
    const std::string before_name = blanks(fdp), after_name = blanks(fdp);
    const std::string before_value = blanks(fdp), after_value = blanks(fdp);
    header += before_name + name + after_name + "=" + before_value + value + after_value;
    expected.emplace_back(trimmed(name), unquoted(trimmed(value)));
  }
  return header;
}

struct Header {
  std::string name;
  std::string value;
};

std::string first_value(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return "";
}

std::size_t count_of(const std::vector<Header>& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& h : headers) n += same_name(h.name, name);
  return n;
}


// What the gate's header says must happen to a request: 0 for admitted,
// else the status of the answer.
int expected_status(const std::vector<Header>& headers, const std::string& method, const std::string& path,
                    int port, const std::string& token, std::size_t body_limit, bool session) {
  // The routes themselves are the one table's; the rules around them are
  // modelled here.
  const tavrel::server::Route* route = nullptr;
  for (const auto& r : tavrel::server::route_table()) {
    if (path == r.path) route = &r;
  }
  const std::string address_host = "127.0.0.1:" + std::to_string(port);
  const std::string name_host = "localhost:" + std::to_string(port);
  const bool host_ours = count_of(headers, "Host") == 1 &&
                         (first_value(headers, "Host") == address_host || first_value(headers, "Host") == name_host);
  (void)token;
  if (method == "OPTIONS" && route && host_ours &&
      first_value(headers, "Origin") == "http://127.0.0.1:" + std::to_string(port) &&
      count_of(headers, "Access-Control-Request-Method") > 0 && count_of(headers, "Content-Length") == 0 &&
      count_of(headers, "Transfer-Encoding") == 0) {
    return 204;
  }
  if (!host_ours || !session) return 403;
  if (!route) return 404;
  if (method != route->method && !(route->head && method == "HEAD")) return 405;
  if (method == "POST" && count_of(headers, "Content-Length") > 0) {
    if (count_of(headers, "Content-Length") > 1 || count_of(headers, "Transfer-Encoding") > 0) return 400;
    const std::string text = first_value(headers, "Content-Length");
    if (text.empty() || text.size() > 18) return 400;
    unsigned long long length = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 400;
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > body_limit) return 413;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);

  // The secret comparison is plain equality.
  {
    const std::string a = fdp.ConsumeRandomLengthString(40);
    const std::string b = fdp.ConsumeBool() ? a : fdp.ConsumeRandomLengthString(40);
    FUZZ_CHECK(same_secret(a, b) == (a == b), "same_secret is equality");
  }

  // Any Cookie text: every visit well formed.
  read_cookies(fdp.ConsumeRandomLengthString(200));

  const int port = fdp.ConsumeIntegralInRange(1, 65535);
  std::string token = fdp.ConsumeRandomLengthString(48);
  if (token.empty()) {
    bool refused = false;
    try {
      RequestGate gate(port, token, 1);
    } catch (const tavrel::ValueFailure&) {
      refused = true;
    }
    FUZZ_CHECK(refused, "an empty session token is refused");
    token = "k";
  }
  const std::size_t body_limit = fdp.ConsumeBool() ? fdp.ConsumeIntegral<std::uint32_t>()
                                                   : fdp.ConsumeIntegral<std::size_t>();
  const RequestGate gate(port, token, body_limit);
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);
  FUZZ_CHECK(gate.own_origin() == own_origin, "the own origin names the loopback address and port");

  tavrel::server::Request req;
  {
    static const char* const methods[] = {"GET", "POST", "OPTIONS", "PUT", "HEAD", "get", ""};
    req.method = fdp.ConsumeBool() ? fdp.PickValueInArray(methods) : fdp.ConsumeRandomLengthString(8);
    static const char* const paths[] = {"/", "/opened-files", "/load-local-file", "/upload", "/analyse", "/measure-local-file", "/stream-local-file", "/upload/", ""};
    req.path = fdp.ConsumeBool() ? fdp.PickValueInArray(paths) : fdp.ConsumeRandomLengthString(24);
  }

  std::vector<Header> headers;
  Pairs session_pairs;
  const int header_count = fdp.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < header_count; ++i) {
    static const char* const names[] = {"Host", "host", "Cookie", "cookie", "Origin", "Content-Length",
                                        "Transfer-Encoding", "Access-Control-Request-Method", "X-Other"};
    std::string name = fdp.ConsumeIntegralInRange(0, 9) == 0 ? fdp.ConsumeRandomLengthString(12)
                                                             : std::string(fdp.PickValueInArray(names));
    std::string value;
    if (same_name(name, "Host")) {
      const std::string hosts[] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port),
                                   "127.0.0.1:" + std::to_string(port + 1), "LOCALHOST:" + std::to_string(port),
                                   "127.0.0.1"};
      value = fdp.ConsumeBool() ? fdp.PickValueInArray(hosts) : fdp.ConsumeRandomLengthString(24);
    } else if (same_name(name, "Cookie")) {
      // Made below, once the name is final.
    } else if (same_name(name, "Origin")) {
      value = fdp.ConsumeBool() ? own_origin : fdp.ConsumeRandomLengthString(32);
    } else if (same_name(name, "Content-Length")) {
      const std::string lengths[] = {std::to_string(body_limit), std::to_string(body_limit + 1), "0", "+1",
                                     " 1", "", "999999999999999999", "18446744073709551617"};
      value = fdp.ConsumeBool() ? fdp.PickValueInArray(lengths) : fdp.ConsumeRandomLengthString(20);
    } else {
      value = fdp.ConsumeRandomLengthString(16);
    }
    // A request head cannot carry a NUL (the parser refuses it), so none is
    // made.
    name = without(name, std::string_view("\0", 1));
    value = without(value, std::string_view("\0", 1));
    if (same_name(name, "Cookie")) {
      Pairs expected;
      value = make_cookie_header(fdp, token, expected);
      FUZZ_CHECK(read_cookies(value) == expected, "every cookie read as written");
      session_pairs.insert(session_pairs.end(), expected.begin(), expected.end());
    }
    req.headers.add(name, value);
    headers.push_back({name, value});
  }
  // Cookie headers whose text was not made here are read by the model too.
  bool session = false;
  for (const auto& [name, value] : session_pairs) session = session || (name == "tavrel_session" && value == token);

  tavrel::server::Answer res;
  // What a route may have left, for finish_answer to replace.
  if (fdp.ConsumeBool()) res.headers.add("Access-Control-Allow-Origin", "*");
  if (fdp.ConsumeBool()) res.headers.add("Vary", "Accept");

  const bool admitted = gate.admit(req, res);
  const int expected = expected_status(headers, req.method, req.path, port, token, body_limit, session);
  if (expected == 0) {
    FUZZ_CHECK(admitted, "a request that passes every rule is admitted");
  } else {
    FUZZ_CHECK(!admitted, "a request that breaks a rule is refused");
    FUZZ_CHECK(res.status == expected, "the refusal the rules call for");
    if (expected != 204) FUZZ_CHECK(tavrel::server::is_final_answer(res), "a refusal ends the connection");
    if (expected == 405) FUZZ_CHECK(res.headers.has("Allow"), "405 says what is allowed");
  }

  gate.finish_answer(req, res);
  const bool grant = count_of(headers, "Origin") == 1 && first_value(headers, "Origin") == own_origin;
  FUZZ_CHECK(res.headers.count("Access-Control-Allow-Origin") == (grant ? 1u : 0u),
             "the cross-origin grant goes to our own origin alone");
  if (grant) FUZZ_CHECK(res.headers.value("Access-Control-Allow-Origin") == own_origin, "granted to our origin");
  FUZZ_CHECK(res.headers.count("Vary") == 1 && res.headers.value("Vary") == "Origin",
             "answers vary by Origin");
  return 0;
}
