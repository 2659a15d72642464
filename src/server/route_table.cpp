#include "server/route_table.hpp"

#include <algorithm>
#include <string>

#include "base/failure.hpp"

namespace tavrel::server {
namespace {

constexpr Route kRoutes[] = {routes::page,   routes::opened_files,       routes::load_local_file,
                             routes::upload, routes::analyse,            routes::measure_local_file,
                             routes::stream_local_file};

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

void RouteRegistrar::claim(const Route& route) {
  const Route* known = find_route(route.path);
  if (!known || known->method != route.method || known->json != route.json || known->head != route.head) {
    throw OtherFailure("route " + describe(route) + " is not in the route table");
  }
  if (std::find(added_.begin(), added_.end(), route.path) != added_.end()) {
    throw OtherFailure("route " + describe(route) + " is registered twice");
  }
  added_.push_back(route.path);
}

void RouteRegistrar::add(const Route& route, httplib::Server::Handler handler) {
  claim(route);
  const std::string path(route.path);
  if (route.method == "GET") {
    server_.Get(path, std::move(handler));
  } else {
    server_.Post(path, std::move(handler));
  }
}

void RouteRegistrar::add(const Route& route, httplib::Server::HandlerWithContentReader handler) {
  if (route.method != "POST") {
    throw OtherFailure("route " + describe(route) + " has no body to read");
  }
  claim(route);
  server_.Post(std::string(route.path), std::move(handler));
}

void RouteRegistrar::check_complete() const {
  std::string missing;
  for (const Route& route : kRoutes) {
    if (std::find(added_.begin(), added_.end(), route.path) == added_.end()) {
      missing += (missing.empty() ? "" : ", ") + describe(route);
    }
  }
  if (!missing.empty()) throw OtherFailure("routes in the table without a handler: " + missing);
}

}  // namespace tavrel::server
