// The service as a client sees it: the page, plain refusals, the access
// guard, the cross-origin policy, the body limit and how refused connections
// end. A real run_server on loopback and a real HTTP client.
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "server/connections.hpp"
#include "server/service_settings.hpp"
#include "service_fixture.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Each test here talks to a service that SetUp has just started with one opened file,
// "/music/a.wav", which is why "/opened-files" has a known answer throughout. Tests about routes
// and headers use client(), whose requests pass the access guard, or a bare httplib::Client when
// the session cookie has to be absent. Tests about exact bytes, malformed heads or the end of a
// connection write the request by hand and send it with raw_exchange or RawConnection, because an
// HTTP library would add or correct headers itself.
class Service : public ServiceTest {
 protected:
  void SetUp() override { start({"/music/a.wav"}); }
};

TEST_F(Service, PageIsAnsweredAsStoredAndQueryIsIgnored) {
  for (const char* target : {"/", "/?x=1&y"}) {
    auto res = client()->Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, PAGE_TEXT);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(Service, PageIsReadAtEachRequest) {
  // The service is already running when the page is rewritten, so a copy kept from its start would
  // still give the old text.
  write_file(page_file(), "<p>edited</p>");
  auto res = client()->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "<p>edited</p>");
}

TEST_F(Service, MissingPageAnswers500WhileOtherRoutesWork) {
  fs::remove(page_file());
  auto c = client();
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 500);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // same form is used in the next test.
  EXPECT_EQ(page->body.rfind("Error: ", 0), 0u) << page->body;
  EXPECT_NE(page->body.find("index.html"), std::string::npos) << page->body;

  auto files = c->Get("/opened-files");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->status, 200);
  EXPECT_EQ(json::parse(files->body), json({{"files", {"/music/a.wav"}}}));
}

TEST_F(Service, UnreadablePageAnswers500) {
  fs::remove(page_file());
  // On Linux a directory can be opened for reading and only the read itself fails, so a check of
  // the open alone would not notice this case.
  fs::create_directory(page_file());  // a folder where the page should be
  auto res = client()->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.rfind("Error: ", 0), 0u) << res->body;
}

TEST_F(Service, UnknownPathsAnswer404AndWrongMethods405WithAllow) {
  auto c = client();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  // The path is judged before the method: POST to an unknown path is 404, not 405. A trailing
  // slash makes a different path, so "/opened-files/" is unknown. An empty `allow` means the
  // answer has no Allow header, as get_header_value gives "" for a missing one. The OPTIONS row
  // sends no Origin and so counts as a plain wrong method, unlike the preflights tested further
  // down.
  const Case cases[] = {
      {"GET", "/nowhere", 404, ""},
      {"GET", "/opened-files/", 404, ""},
      {"POST", "/nowhere", 404, ""},
      {"GET", "/upload", 405, "POST"},
      {"DELETE", "/upload", 405, "POST"},
      {"POST", "/", 405, "GET"},
      {"POST", "/opened-files", 405, "GET"},
      {"POST", "/load-local-file", 405, "GET"},
      {"PUT", "/load-local-file", 405, "GET"},
      {"OPTIONS", "/opened-files", 405, "GET"},
  };
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.headers = {{"Cookie", "tavrel_session=" + token()}};
    // The POST, PUT and DELETE rows carry a small form body, so their refusals are also tried with
    // a body present.
    if (std::string(k.method) != "GET" && std::string(k.method) != "OPTIONS") {
      req.body = "x=1";
      req.set_header("Content-Type", "application/x-www-form-urlencoded");
    }
    auto res = c->send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(res->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
  }
}

// Each row: the headers that identify the client, and whether it passes.
TEST_F(Service, AccessGuardChecksHostAndSessionCookie) {
  struct Case {
    const char* what;
    // Empty means that no Host header is sent at all, not one with an empty value.
    std::string host;
    std::string cookie;  // empty: no Cookie header
    bool admitted;
  };
  const std::string own = "127.0.0.1:" + std::to_string(port());
  const std::string named = "localhost:" + std::to_string(port());
  const std::string right = "tavrel_session=" + token();
  std::string wrong_token = token();
  // Changes exactly one character and keeps the length, so only a comparison of the content can
  // tell the two apart: an 'a' becomes 'b', and anything else becomes 'a'. The token must have at
  // least 11 characters.
  wrong_token[10] = wrong_token[10] == 'a' ? 'b' : 'a';
  // The cookie rows pin down how the header is parsed. A wrong cookie of the right name must not
  // end the search, since a later one may match. A cookie's name ends at its first '=', so
  // "x=tavrel_session=..." is a cookie named x. Blanks and quotes around the value are dropped.
  // The host must match with its port.
  const Case cases[] = {
      {"own address and cookie", own, right, true},
      {"own name and cookie", named, right, true},
      {"cookie among others, with blanks and quotes", own,
       "theme=dark;  tavrel_session=\"" + token() + "\" ; x=1", true},
      {"a stray cookie of the same name first", own, "tavrel_session=old; " + right, true},
      {"no cookie", own, "", false},
      {"wrong token", own, "tavrel_session=" + wrong_token, false},
      {"empty token", own, "tavrel_session=", false},
      {"token a character short", own, right.substr(0, right.size() - 1), false},
      {"token under another name", own, "session=" + token(), false},
      {"token as a value of another cookie", own, "x=tavrel_session=" + token(), false},
      {"foreign host", "evil.example:" + std::to_string(port()), right, false},
      {"own address, another port", "127.0.0.1:" + std::to_string(port() + 1), right, false},
      {"own address without port", "127.0.0.1", right, false},
      {"no host", "", right, false},
  };
  for (const auto& k : cases) {
    // The page, a JSON route and an unknown path: a refused client gets 403 for all three, so it
    // cannot tell which paths exist. An admitted one gets 404 for the last, which is why those
    // rows only require that the status is not 403.
    for (const char* path : {"/", "/opened-files", "/nowhere"}) {
      std::string request = std::string("GET ") + path + " HTTP/1.1\r\n";
      if (!k.host.empty()) request += "Host: " + k.host + "\r\n";
      if (!k.cookie.empty()) request += "Cookie: " + k.cookie + "\r\n";
      // raw_exchange returns when the service closes, so without this header an admitted request
      // would wait out the keep-alive time.
      request += "Connection: close\r\n\r\n";
      std::string answer = raw_exchange(port(), request);
      // "HTTP/1.1 " takes nine characters, so the status code is at positions 9 to 11. An answer
      // too short to hold one counts as 0.
      int status = answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
      if (k.admitted) {
        EXPECT_NE(status, 403) << k.what << " " << path;
      } else {
        EXPECT_EQ(status, 403) << k.what << " " << path;
        bool json_route = std::string(path) == "/opened-files";
        // The blank line before the text ties the match to the start of the body, and the form of
        // the refusal follows the route: JSON for "/opened-files", plain text for the other two.
        EXPECT_NE(answer.find(json_route ? "\r\n\r\n{\"error\":\"Forbidden\"}" : "\r\n\r\nForbidden"),
                  std::string::npos)
            << k.what << " " << path << "\n" << answer;
        EXPECT_NE(answer.find(json_route ? "Content-Type: application/json"
                                         : "Content-Type: text/plain"),
                  std::string::npos)
            << k.what << " " << path;
      }
    }
  }
}

TEST_F(Service, TwoHostHeadersAreRefused) {
  // The service's own address comes first, so a guard that looked only at the first Host header
  // would let this request in.
  std::string answer = raw_exchange(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                std::to_string(port()) + "\r\nHost: evil.example\r\n"
                                                "Cookie: tavrel_session=" + token() +
                                                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403");
}

TEST_F(Service, GuardComesBeforeNotFoundAndWrongMethod) {
  httplib::Client c("127.0.0.1", port());
  auto missing = c.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 403);
  auto wrong_method = c.Get("/upload");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 403);
  // An Allow header would show a client without the cookie that the route exists and which method
  // it takes.
  EXPECT_FALSE(wrong_method->has_header("Allow"));
  EXPECT_EQ(wrong_method->body, R"({"error":"Forbidden"})");
}

TEST_F(Service, CrossOriginGrantOnlyForOwnOrigin) {
  auto c = client();
  struct Case {
    std::string origin;  // empty: no Origin header
    bool granted;
  };
  // An origin is scheme, host and port together, and each near miss changes one of them.
  // "localhost" is accepted as a Host by the access guard but is still a different origin from
  // 127.0.0.1. Browsers send "null" for origins they will not name, such as sandboxed frames.
  const Case cases[] = {
      {origin(), true},
      {"", false},
      {"http://localhost:" + std::to_string(port()), false},
      {"http://127.0.0.1:" + std::to_string(port() + 1), false},
      {"https://127.0.0.1:" + std::to_string(port()), false},
      {"http://evil.example", false},
      {"null", false},
  };
  for (const auto& k : cases) {
    httplib::Headers headers;
    if (!k.origin.empty()) headers.emplace("Origin", k.origin);
    auto res = c->Get("/opened-files", headers);
    ASSERT_TRUE(res);
    // Without a grant the request is still answered in full; it is the browser that keeps the
    // answer from the foreign page when the headers are missing.
    EXPECT_EQ(res->status, 200);
    if (k.granted) {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin());
      // Browsers reject an answer that carries this header twice, even with equal values.
      EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
    } else {
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << k.origin;
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials")) << k.origin;
    }
  }
}

TEST_F(Service, PreflightIsAnsweredForOwnOriginOnly) {
  httplib::Client c("127.0.0.1", port());  // a preflight carries no cookie
  // These two headers make an OPTIONS request a preflight. The same method without them gets 405
  // in the table of wrong methods.
  httplib::Headers own = {{"Origin", origin()}, {"Access-Control-Request-Method", "POST"}};
  auto res = c.Options("/upload", own);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin());
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST");

  httplib::Headers foreign = {{"Origin", "http://evil.example"},
                              {"Access-Control-Request-Method", "POST"}};
  auto refused = c.Options("/upload", foreign);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));

  // Own origin, but no such route: with no cookie the answer is 403, as for a GET, and not 404.
  auto unknown = c.Options("/nowhere", own);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
}

TEST_F(Service, AnswersAreNeverCompressedNorCutToARange) {
  // The library would otherwise brotli- or gzip-compress text answers and
  // serve byte ranges of them.
  std::string page(200000, 'a');
  write_file(page_file(), page);
  auto c = client();
  for (const char* encoding : {"br", "gzip", "gzip, deflate, br"}) {
    auto res = c->Get("/", {{"Accept-Encoding", encoding}});
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Content-Encoding")) << encoding;
    // A run of 200000 equal letters would shrink to almost nothing, so the full length shows that
    // the body went out as stored.
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(page.size()));
  }
  auto ranged = c->Get("/", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(ranged);
  // A range that was honoured would give 206 and ten bytes.
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body.size(), page.size());
}

TEST_F(Service, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection connection(port());
  std::string request = "GET /opened-files HTTP/1.1\r\nHost: " + host() +
                        "\r\nCookie: tavrel_session=" + token() + "\r\n\r\n";
  // HTTP/1.1 connections persist unless one side says otherwise, and the request has no Connection
  // header. Each answer is read before the next request goes out.
  for (int i = 0; i < 3; ++i) {
    connection.send(request);
    std::string answer = connection.read_answer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << i << "\n" << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << i;
  }
}

// A refused request's body is never read, so the service must end the
// connection: were it kept, the body would be read as the next request.
TEST_F(Service, RefusedRequestEndsItsConnectionAndItsBodyIsNeverServed) {
  // A complete request with the right cookie, used below as the body of a refused one. If the
  // service took it for the next request, it would be answered 200 and show up as a second status
  // line.
  std::string smuggled = "GET /opened-files HTTP/1.1\r\nHost: " + host() +
                         "\r\nCookie: tavrel_session=" + token() + "\r\n\r\n";
  struct Case {
    const char* what;
    // Ends after a header line, without the blank line, so that the loop can add the body's
    // headers.
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"no cookie", "POST /upload HTTP/1.1\r\nHost: " + host() + "\r\n", "403"},
      {"unknown path",
       "POST /nowhere HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tavrel_session=" + token() + "\r\n",
       "404"},
      {"wrong method",
       "POST /opened-files HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tavrel_session=" + token() +
           "\r\n",
       "405"},
  };
  for (const auto& k : cases) {
    std::string request = k.head + "Content-Type: text/plain\r\nContent-Length: " +
                          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
    std::string answer = raw_exchange(port(), request);  // returns once the service closes
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << k.what;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << k.what;
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << k.what;
    // The search starts at 1 to skip the first answer's own status line.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << k.what << ": a second answer\n"
                                                               << answer;
  }
}

// A request the service cannot read is answered 400 (431 for a head over
// the limit) with "Connection: close", and the connection ends with the
// answer, not at the end of the keep-alive time.
TEST_F(Service, UnreadableRequestsAreAnsweredAndTheirConnectionEndsAtOnce) {
  using namespace std::chrono;
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "400"},
      {"a blank in the target", "GET /a b HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "400"},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost " + host() + "\r\n\r\n", "400"},
      {"a head over the limit",
       "GET /?" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "431"},
  };
  for (const auto& k : cases) {
    // A fresh connection for each row, since each one ends its connection.
    RawConnection connection(port());
    const auto sent = steady_clock::now();
    connection.send(k.request);
    const std::string answer = connection.read_answer();
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << k.what << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << k.what;
    EXPECT_EQ(connection.read_some(), "") << k.what << ": the connection ends after the answer";
    // The clock is read after read_some has seen the end of the connection. A service that closed
    // only when the keep-alive time ran out would pass the check above and fail here.
    EXPECT_LT(steady_clock::now() - sent, server::KEEP_ALIVE_TIMEOUT) << k.what << ": it waited for the keep-alive time";
  }
}

// Builds the head alone, up to and including the blank line. The length is text, so that values
// which are not numbers can be sent too. Callers add a header by inserting it at size() - 2, just
// before the final "\r\n" that forms the blank line.
std::string upload_head(const std::string& host, const std::string& token, const std::string& length) {
  return "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nCookie: tavrel_session=" + token +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + length +
         "\r\n\r\n";
}

TEST_F(Service, UploadDeclaringMoreThanTheLimitIsRefusedBeforeItsBodyIsSent) {
  // Only the head is sent; the answer and the end of the connection come
  // without the service waiting for a byte of the body.
  std::string answer = raw_exchange(port(), upload_head(host(), token(), "524288001"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);

  // Also when the client waits for "100 Continue" first.
  std::string head = upload_head(host(), token(), "524288001");
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  answer = raw_exchange(port(), head);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
}

TEST_F(Service, UploadOfExactlyTheLimitPasses) {
  // The body is cut short after the head: whatever the upload route makes of
  // that, it is not the limit's 413.
  std::string answer = raw_exchange(port(), upload_head(host(), token(), "524288000"), true);
  EXPECT_NE(answer.substr(0, 12), "HTTP/1.1 413") << answer;
}

TEST_F(Service, UploadWithAnUnclearLengthIsRefused) {
  // Lenient number parsing would accept these: "12x" read up to the letter gives 12, "-1" turned
  // unsigned becomes a huge value, "+5" passes as 5, and the last does not fit in 64 bits.
  for (const char* length : {"12x", "-1", "+5", "99999999999999999999999"}) {
    std::string answer = raw_exchange(port(), upload_head(host(), token(), length));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << length << "\n" << answer;
  }
  std::string head = upload_head(host(), token(), "10");
  // With both Content-Length and chunked framing, two readers could disagree on where the body
  // ends, so the request is refused although the length 10 is valid by itself.
  head.insert(head.size() - 2, "Transfer-Encoding: chunked\r\n");
  EXPECT_EQ(raw_exchange(port(), head).substr(0, 12), "HTTP/1.1 400");
}

TEST_F(Service, UploadFolderIsTheTemporaryDirectory) {
  // temp_directory_path follows TMPDIR, so uploads can be directed elsewhere through the
  // environment.
  EXPECT_EQ(server::upload_folder(), fs::temp_directory_path());
}

TEST_F(Service, ListensOnLoopbackOnly) {
  // Had the service bound every address, the same port on another loopback
  // address would be taken too.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port()));
  address.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
}

}  // namespace
}  // namespace tavrel::testing
