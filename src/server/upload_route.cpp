// (in progress: the upload route lands with its own change)
#include "server/upload_route.hpp"

#include <httplib.h>

namespace tavrel::server {

struct UploadRoute {};

std::shared_ptr<UploadRoute> set_up_upload_route() { return std::make_shared<UploadRoute>(); }

void register_upload_route(httplib::Server& server, std::shared_ptr<UploadRoute>, std::size_t) {
  server.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error": "Error processing file: measuring is not available yet"})",
                    "application/json");
  });
}

}  // namespace tavrel::server
