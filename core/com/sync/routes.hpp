// The folder-sync routes of the local API.
//
// Peers (login token of the remote login, whole "Authorization" value):
//   POST /api/sync/hello, /api/sync/records/pull, /api/sync/records/push
//   GET  /api/sync/chunks/manifest, POST /api/sync/chunks/pull, /api/sync/chunks/push
// The page:
//   GET/POST /api/sync/config, GET /api/sync/roots (also forwarded by "x-proxy"),
//   POST /api/sync/run, GET /api/sync/status, GET/POST /api/sync/conflicts,
//   GET /api/sync/work_dir, POST /api/sync/work_dir/clear
// Every handler checks the login token again and answers 401 {"error": "Unauthorized access"}.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/http/router.hpp"

namespace vandrelle::com::sync {

struct SyncRouteInputs {
  std::function<bool(const http::HttpRequest&)> check_token;
  // True when the entered password (trimmed) is the account password.
  std::function<bool(std::string_view password)> verify_password;
  std::function<std::string()> server_name;
};

// The body limit of records/push and chunks/push (see sync_transfer_body_limit in wire.hpp).
std::size_t sync_push_body_limit();
// The transport streams this route's bodies to its handler (which keeps the limit above for a
// JSON body).
inline constexpr std::string_view kChunkPushPath = "/api/sync/chunks/push";

http::Handler sync_hello_handler(SyncRouteInputs inputs);
http::Handler sync_records_pull_handler(SyncRouteInputs inputs);
http::Handler sync_records_push_handler(SyncRouteInputs inputs);
http::Handler sync_chunks_manifest_handler(SyncRouteInputs inputs);
http::Handler sync_chunks_pull_handler(SyncRouteInputs inputs);
http::Handler sync_chunks_push_handler(SyncRouteInputs inputs);

http::Handler get_sync_config_handler(SyncRouteInputs inputs);
http::Handler update_sync_config_handler(SyncRouteInputs inputs);
http::Handler get_sync_roots_handler(SyncRouteInputs inputs);
http::Handler sync_run_handler(SyncRouteInputs inputs);
http::Handler sync_status_handler(SyncRouteInputs inputs);
http::Handler sync_conflicts_handler(SyncRouteInputs inputs);
http::Handler sync_conflicts_resolve_handler(SyncRouteInputs inputs);
// GET /api/sync/work_dir: per root {root_id, name, path, trash_bytes, trash_entries, partial_bytes,
// partial_files}. POST /api/sync/work_dir/clear {"root_id"}: empties the root's trash and removes
// its partial uploads (not those written in the last minute); answers the root's row after it.
http::Handler sync_work_dir_handler(SyncRouteInputs inputs);
http::Handler sync_work_dir_clear_handler(SyncRouteInputs inputs);

}  // namespace vandrelle::com::sync
