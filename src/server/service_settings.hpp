// The service's fixed settings that routes need at request time.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tavrel::server {

// The request-body limit in bytes (500 MiB), counted over the whole body,
// multipart framing included. run_server refuses a declared Content-Length
// over it with 413 before the body is read; a body without a declared length
// (chunked) must be counted by the route that reads it.
inline constexpr std::size_t REQUEST_BODY_LIMIT = 524288000;

// UPLOAD_FOLDER: the system temporary directory (TMPDIR when set, else /tmp)
// as named when run_server set the service up; empty before that. Fixed
// before any route is registered. Thread-safe (returns a copy).
std::filesystem::path upload_folder();

// Sets UPLOAD_FOLDER; run_server calls it during set-up.
void set_upload_folder(std::filesystem::path folder);

}  // namespace tavrel::server
