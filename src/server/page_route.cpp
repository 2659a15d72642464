// "/": hands out the player page.

#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/local_file.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"

namespace tavrel::server {

void register_page_route(RouteRegistrar& routes, const std::filesystem::path& page_folder) {
  // The page has no variables, so it is answered exactly as stored; reading it
  // at each request lets an edited page show on reload.
  routes.add(routes::page, [page = (page_folder / "index.html").string()](const Request&, Answer& res) {
    try {
      send_answer(res, 200, read_whole_file(page), HTML_TYPE);
    } catch (...) {
      send_answer(res, 500, "Error: " + describe_current_failure().message, HTML_TYPE);
    }
  });
}

}  // namespace tavrel::server
