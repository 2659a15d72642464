// The one route table: registration goes through it, so a route the gate does
// not know cannot be registered, and a table route left without a handler is
// found at set-up.
#include <gtest/gtest.h>

#include <string>

#include "base/failure.hpp"
#include "server/route_table.hpp"

namespace tavrel::server {
namespace {

void nothing(const Request&, Answer&) {}
void nothing_read(const Request&, Answer&, BodyReader&) {}

std::string failure_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const OtherFailure& failure) {
    return failure.what();
  }
  return "";
}

TEST(RouteTable, RegistrationGoesThroughTheTableAndMustCoverIt) {
  RouteHandlers handlers;
  RouteRegistrar registrar(handlers);
  struct Case {
    Route route;
    std::string failure;
  } refused[] = {
      {{"/download", "GET", true}, "route GET /download is not in the route table"},
      {{"/upload", "GET", true}, "route GET /upload is not in the route table"},
      {{"/", "GET", true}, "route GET / is not in the route table"},  // the page is not JSON
  };
  for (const auto& c : refused) {
    EXPECT_EQ(failure_of([&] { registrar.add(c.route, nothing); }), c.failure);
  }
  EXPECT_EQ(failure_of([&] { registrar.add(routes::page, nothing_read); }), "route GET / has no body to read");

  // The page is answered on the service's own thread: registered as such.
  EXPECT_EQ(failure_of([&] { registrar.add(Route{"/", "GET", false}, nothing); }), "route GET / is not in the route table");
  registrar.add(routes::page, nothing);
  EXPECT_EQ(failure_of([&] { registrar.add(routes::page, nothing); }), "route GET / is registered twice");
  registrar.add(routes::upload, nothing_read);
  EXPECT_EQ(failure_of([&] { registrar.check_complete(); }),
            "routes in the table without a handler: GET /opened-files, GET /load-local-file, POST /analyse, "
            "GET /measure-local-file, GET /stream-local-file, POST /export, GET /export-progress, POST /write-tags");
  registrar.add(routes::opened_files, nothing);
  registrar.add(routes::load_local_file, nothing);
  registrar.add(routes::analyse, nothing_read);
  registrar.add(routes::measure_local_file, nothing);
  // A route that answers HEAD is registered as one.
  EXPECT_EQ(failure_of([&] { registrar.add(Route{"/stream-local-file", "GET", true}, nothing); }),
            "route GET /stream-local-file is not in the route table");
  registrar.add(routes::stream_local_file, nothing);
  registrar.add(routes::export_copy, nothing_read);
  registrar.add(routes::export_progress, nothing);
  registrar.add(routes::write_tags, nothing_read);
  EXPECT_EQ(failure_of([&] { registrar.check_complete(); }), "");
}

TEST(RouteTable, PathsAreFoundExactly) {
  for (const Route& route : route_table()) {
    ASSERT_NE(find_route(route.path), nullptr);
    EXPECT_EQ(find_route(route.path)->method, route.method);
  }
  for (const char* path : {"/upload/", "/UPLOAD", "", "/opened-files?x", "//"}) {
    EXPECT_EQ(find_route(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace tavrel::server
