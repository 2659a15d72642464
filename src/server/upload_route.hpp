// "/upload" and "/analyse": the page posts an audio file as a multipart form;
// it is stored in a private folder, measured (or analysed), removed, and
// answered as JSON.
#pragma once

#include <memory>
#include <string>

namespace tavrel::audio {
class AudioProcessor;
}

namespace tavrel::server {

class RouteRegistrar;
struct UploadRoute;

// The route's own set-up, run once by the service's set-up before it listens:
// loads the measurement module, creates the shared AudioProcessor and the
// upload filter. Throws a Failure when the module cannot be loaded.
std::shared_ptr<UploadRoute> set_up_upload_route();

// The one audio processor of the service, which every route that measures
// uses.
const audio::AudioProcessor& measuring_processor(const UploadRoute& route);

// Registers POST "/upload". `body_limit` is the request-body limit in bytes,
// counted over the whole body.
void register_upload_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                           std::size_t body_limit);

// Registers POST "/analyse": the same form, refusals, limit, private folder
// and clean-up as "/upload" (one code path), answered with the analysis
// (analysed_answer in upload_rules.hpp).
void register_analyse_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                            std::size_t body_limit);

}  // namespace tavrel::server
