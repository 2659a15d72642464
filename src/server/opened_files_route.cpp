// "/opened-files": the audio files the application was opened with.

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"

namespace tavrel::server {

void register_opened_files_route(RouteRegistrar& routes, std::vector<std::string> opened_files) {
  routes.add(routes::opened_files, [files = std::move(opened_files)](const Request&, Answer& res) {
    try {
      nlohmann::json answer = {{"files", files}};
      send_answer(res, 200, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  JSON_TYPE);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
