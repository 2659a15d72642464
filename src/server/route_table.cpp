/*
 * Keeps the routes in one constant array that both path lookup and handler registration go
 * through, so a handler is stored only under a path the lookup can find. Registration checks each
 * route against the array before storing its handler; the completeness check then walks the array
 * for paths still without one, so it belongs after the last add.
 */
#include "server/route_table.hpp"

#include <string>

#include "base/failure.hpp"

namespace tavrel::server {
namespace {

constexpr Route kRoutes[] = {routes::page,   routes::opened_files,       routes::load_local_file,
                             routes::upload, routes::analyse,            routes::measure_local_file,
                             routes::stream_local_file, routes::export_copy, routes::export_progress,
                             routes::write_tags};

std::string describe(const Route& route) {
  return std::string(route.method) + " " + std::string(route.path);
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

bool answers_method(const Route& route, std::string_view method) {
  return method == route.method || (route.head && method == "HEAD");
}

std::string allowed_methods(const Route& route) {
  return std::string(route.method) + (route.head ? ", HEAD" : "");
}

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

// Compares the other fields too, because a caller can pass a Route built elsewhere: "/upload" with
// `json` false is refused although its path is known. It stores nothing, so a throw leaves the
// handlers unchanged.
void RouteRegistrar::claim(const Route& route) {
  const Route* known = find_route(route.path);
  if (!known || known->method != route.method || known->json != route.json || known->head != route.head ||
      known->quick != route.quick) {
    throw OtherFailure("route " + describe(route) + " is not in the route table");
  }
  if (handlers_.count(route.path)) throw OtherFailure("route " + describe(route) + " is registered twice");
}

void RouteRegistrar::add(const Route& route, RouteHandler handler) {
  claim(route);
  // Wrapped to the body-taking signature so both kinds fit one map. The key is a view of the path,
  // not a copy, so its characters must outlive the map.
  handlers_[route.path] = [handler = std::move(handler)](const Request& req, Answer& res, BodyReader&) {
    handler(req, res);
  };
}

void RouteRegistrar::add(const Route& route, BodyRouteHandler handler) {
  if (route.method != "POST") {
    throw OtherFailure("route " + describe(route) + " has no body to read");
  }
  claim(route);
  handlers_[route.path] = std::move(handler);
}

void RouteRegistrar::check_complete() const {
  std::string missing;
  for (const Route& route : kRoutes) {
    if (!handlers_.count(route.path)) {
      missing += (missing.empty() ? "" : ", ") + describe(route);
    }
  }
  if (!missing.empty()) throw OtherFailure("routes in the table without a handler: " + missing);
}

}  // namespace tavrel::server
