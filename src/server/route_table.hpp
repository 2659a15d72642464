// The service's routes, in one table: path, method and whether the route
// answers JSON. The request gate admits only what the table holds (and
// refuses in the route's own type), and every route is registered through
// the table, so a new route is one entry here and one registration, and the
// gate can never disagree with the routes.
#pragma once

#include <httplib.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::server {

struct Route {
  std::string_view path;
  std::string_view method;  // "GET" or "POST"
  bool json;                // answers JSON, so refusals are JSON too
  bool head = false;        // a GET route that also answers HEAD (its headers alone)
};

namespace routes {
inline constexpr Route page{"/", "GET", false};
inline constexpr Route opened_files{"/opened-files", "GET", true};
inline constexpr Route load_local_file{"/load-local-file", "GET", true};
inline constexpr Route upload{"/upload", "POST", true};
inline constexpr Route analyse{"/analyse", "POST", true};
inline constexpr Route measure_local_file{"/measure-local-file", "GET", true};
inline constexpr Route stream_local_file{"/stream-local-file", "GET", true, true};
}  // namespace routes

// Every route, in the order of the list above.
std::span<const Route> route_table();

// Whether `route` answers requests of `method`, and its Allow header's text.
bool answers_method(const Route& route, std::string_view method);
std::string allowed_methods(const Route& route);

// The route with exactly this path, or nullptr.
const Route* find_route(std::string_view path);

// Registers handlers on a server by their table entries. Used by the
// service's set-up only.
class RouteRegistrar {
 public:
  explicit RouteRegistrar(httplib::Server& server) : server_(server) {}

  // Registers `handler` for `route`. Throws OtherFailure when the route is
  // not in the table (the gate would refuse every request for it) or was
  // registered before, or when a handler that reads its own body is given
  // for a GET route.
  void add(const Route& route, httplib::Server::Handler handler);
  void add(const Route& route, httplib::Server::HandlerWithContentReader handler);

  // Throws OtherFailure naming the table's routes that were never added.
  void check_complete() const;

 private:
  void claim(const Route& route);

  httplib::Server& server_;
  std::vector<std::string_view> added_;
};

}  // namespace tavrel::server
