// Registration of the service's read-only routes. Each handler runs on its
// request's own thread and answers every failure itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace httplib { class Server; }

namespace tavrel::server {

// GET "/": the player page, page_folder/index.html read at each request and
// answered as is; 500 "Error: <message>" when it cannot be read.
void register_page_route(httplib::Server& server, const std::filesystem::path& page_folder);

// GET "/opened-files": {"files": opened_files}.
// GET "/load-local-file?path=P": the file at P as base64 in JSON.
void register_opened_files_routes(httplib::Server& server, std::vector<std::string> opened_files);

}  // namespace tavrel::server
