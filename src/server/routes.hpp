// Registration of each of the service's routes (route_table.hpp lists them).
// Each handler runs on its request's own thread and answers every failure
// itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::server {

class RouteRegistrar;

// GET "/": the player page, page_folder/index.html read at each request and
// answered as is; 500 "Error: <message>" when it cannot be read.
void register_page_route(RouteRegistrar& routes, const std::filesystem::path& page_folder);

// GET "/opened-files": {"files": opened_files}.
void register_opened_files_route(RouteRegistrar& routes, std::vector<std::string> opened_files);

// GET "/load-local-file?path=P": the file at P as base64 in JSON.
void register_load_local_file_route(RouteRegistrar& routes);

}  // namespace tavrel::server
