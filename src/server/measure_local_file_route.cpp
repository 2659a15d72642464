// "/measure-local-file": a local file measured where it lies, with no upload
// and no copy, and answered as "/analyse" answers an uploaded one.

#include <memory>
#include <optional>
#include <string>

#include "audio/audio_processor.hpp"
#include "base/failure.hpp"
#include "server/answers.hpp"
#include "server/client_presence.hpp"
#include "server/known_files.hpp"
#include "server/local_file.hpp"
#include "server/route_table.hpp"
#include "server/routes.hpp"
#include "server/upload_route.hpp"
#include "server/upload_rules.hpp"

namespace tavrel::server {

void register_measure_local_file_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                                       std::shared_ptr<KnownFiles> known) {
  routes.add(routes::measure_local_file, [route, known](const Request& req, Answer& res) {
    const std::optional<std::string> requested = requested_regular_file(req, res);
    if (!requested) return;
    const std::string& path = *requested;
    known->add(path);
    try {
      // A client that has gone will read no answer: its measurement stops.
      const audio::Interruption client_left([] { return client_has_gone(); },
                                            "the client went away before its answer");
      const audio::Analysis analysis = measuring_processor(*route).analyse(path, client_left);
      if (!analysis.result) {
        send_answer(res, 400, error_json(analysis.failure), JSON_TYPE);
        return;
      }
      send_answer(res, 200, analysed_answer(path.substr(path.rfind('/') + 1), *analysis.result), JSON_TYPE);
    } catch (...) {
      send_answer(res, 500, error_json(describe_current_failure().message), JSON_TYPE);
    }
  });
}

}  // namespace tavrel::server
