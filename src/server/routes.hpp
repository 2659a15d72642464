// Registration of each of the service's routes (route_table.hpp lists them).
// Each handler runs on its request's own thread and answers every failure
// itself.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::server {

class ExportProgress;
class KnownFiles;
class RouteRegistrar;
struct UploadRoute;

// GET "/": the player page, page_folder/index.html read at each request and
// answered as is; 500 "Error: <message>" when it cannot be read.
void register_page_route(RouteRegistrar& routes, const std::filesystem::path& page_folder);

// GET "/opened-files": {"files": opened_files}.
void register_opened_files_route(RouteRegistrar& routes, std::vector<std::string> opened_files);

// GET "/load-local-file?path=P": the file at P as base64 in JSON.
void register_load_local_file_route(RouteRegistrar& routes);

// GET and HEAD "/stream-local-file?path=P": the bytes of the regular file at
// P as they are, typed by the audio format table, whole (200) or one byte
// range (206 with Content-Range; 416 for a range outside the file),
// streamed from disk and never compressed. 404 {"error": "File not found"}
// when P names no regular file; 500 {"error": message} when it cannot be
// opened or read.
void register_stream_local_file_route(RouteRegistrar& routes);

// GET "/measure-local-file?path=P": the file at P measured in place and
// answered as "/analyse" answers (analysed_answer; "filename" the path's last
// component). 404 as above; 400 {"error": the measurement's own reason} for
// a file that cannot be measured; 500 {"error": message} for any other
// failure. The measurement stops when the client goes away. A file measured
// here is known by its path from then on (`known`).
void register_measure_local_file_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                                       std::shared_ptr<KnownFiles> known);

// POST "/export" with a JSON body {"path", "folder", "target", "ceiling",
// "limit", "format": "same"|"flac"|"wav", "replace", "progress", and
// optionally "album": {"lufs", "peak" (dBTP or null)}}: the
// normalised copy of the file at "path", which must be known by its path
// (`known`), written into "folder", measured again and named; with "album",
// the copy gets the album's gain and is planned at its own loudness plus
// that gain (render/normalisation_plan.hpp). 200 with what
// was planned, written and measured ({"source", "output", "before", "plan",
// "after", "limiter", "reencoded_with", "dithered", "notes"}, and "failure"
// (its kind) and "error" when
// the copy did not land); 400 {"error"} for a request that cannot be
// followed, a file not known by its path or a folder that does not exist.
// The copy stops, leaving nothing, when the client goes away.
// GET "/export-progress?id=ID": {"stage": "measuring"|"writing"|"checking",
// "fraction"} of the export under way that the page named ID; 404 when none.
void register_export_routes(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                            std::shared_ptr<const KnownFiles> known, std::shared_ptr<ExportProgress> progress);

// POST "/write-tags" with a JSON body {"paths": [...], "album": bool}: the
// loudness tags (tags/loudness_tags.hpp) written into each file, which must
// all be known by their path (`known`; else 400 {"error"} and nothing is
// written). Each file is measured as "/measure-local-file" measures it; with
// "album", the files measured are one album (audio/album_loudness.hpp) and
// get the album's tags too; a silent track of the album gets those alone
// ("silent": true, no track figures). One file's failure does not stop the
// others. 200 {"files": [{"path", "ok", "track_gain", "track_peak",
// "album_gain", "album_peak" (with the album), "silent", "failure" and
// "error" (when not written)}],
// "album": {"lufs", "peak"} or null}; gains and peaks as the tags hold them.
// The measuring stops, and nothing is written, when the client goes away.
void register_write_tags_route(RouteRegistrar& routes, std::shared_ptr<UploadRoute> route,
                               std::shared_ptr<const KnownFiles> known);

}  // namespace tavrel::server
