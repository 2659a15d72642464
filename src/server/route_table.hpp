// The service's routes, in one table: path, method and whether the route
// answers JSON. The request gate admits only what the table holds (and
// refuses in the route's own type), and every route is registered through
// the table, so a new route is one entry here and one registration, and the
// gate can never disagree with the routes.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.hpp"

namespace tavrel::server {

struct Route {
  std::string_view path;
  std::string_view method;  // "GET" or "POST"
  bool json;                // answers JSON, so refusals are JSON too
  bool head = false;        // a GET route that also answers HEAD (its headers alone)
  // Answers at once from memory, so it runs on the service's own thread
  // between reads and writes; any other route gets a thread of its own.
  bool quick = false;
};

namespace routes {
inline constexpr Route page{"/", "GET", false, false, true};
inline constexpr Route opened_files{"/opened-files", "GET", true, false, true};
inline constexpr Route load_local_file{"/load-local-file", "GET", true};
inline constexpr Route upload{"/upload", "POST", true};
inline constexpr Route analyse{"/analyse", "POST", true};
inline constexpr Route measure_local_file{"/measure-local-file", "GET", true};
inline constexpr Route stream_local_file{"/stream-local-file", "GET", true, true};
inline constexpr Route export_copy{"/export", "POST", true};
inline constexpr Route export_progress{"/export-progress", "GET", true, false, true};
inline constexpr Route write_tags{"/write-tags", "POST", true};
}  // namespace routes

// Every route, in the order of the list above.
std::span<const Route> route_table();

// Whether `route` answers requests of `method`, and its Allow header's text.
bool answers_method(const Route& route, std::string_view method);
std::string allowed_methods(const Route& route);

// The route with exactly this path, or nullptr.
const Route* find_route(std::string_view path);

// A route's handler: it reads the request (and, for a POST route, its
// body) and fills the answer. Runs on the request's own thread, or on the
// service's thread for a quick route; answers every failure itself.
using RouteHandler = std::function<void(const Request&, Answer&)>;
using BodyRouteHandler = std::function<void(const Request&, Answer&, BodyReader&)>;

// The handlers of the table's routes, by path.
using RouteHandlers = std::map<std::string_view, BodyRouteHandler>;

// Registers handlers by their table entries. Used by the service's set-up
// only.
class RouteRegistrar {
 public:
  explicit RouteRegistrar(RouteHandlers& handlers) : handlers_(handlers) {}

  // Registers `handler` for `route`. Throws OtherFailure when the route is
  // not in the table (the gate would refuse every request for it) or was
  // registered before, or when a handler that reads its own body is given
  // for a GET route.
  void add(const Route& route, RouteHandler handler);
  void add(const Route& route, BodyRouteHandler handler);

  // Throws OtherFailure naming the table's routes that were never added.
  void check_complete() const;

 private:
  void claim(const Route& route);

  RouteHandlers& handlers_;
};

}  // namespace tavrel::server
