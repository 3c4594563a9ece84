// The routes of visual queries (all behind the login token):
//   POST   /api/visual_search                           visual_search_handler
//   GET    /api/visual_query_task/{query_id}            visual_query_task_status_handler
//   DELETE /api/visual_query_task/{query_id}            visual_query_task_cancel_handler
//   POST   /api/visual_query_upload_internal            visual_query_upload_internal_handler
//   DELETE /api/visual_query_upload_internal/{upload_id} visual_query_delete_internal_handler
// The two form routes read their bodies as a stream and refuse a query file over 512 MiB with 413,
// leaving nothing in the cache. An upload is bound to the SHA-256 of its uploader's token: only the
// same token removes it early.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/visual_search/query_records.hpp"
#include "core/http/router.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::peer {
class RemoteRegistry;
}

namespace vandrelle::com::visual_search {

inline constexpr std::string_view kVisualSearchPath = "/api/visual_search";
inline constexpr std::string_view kVisualUploadPath = "/api/visual_query_upload_internal";

// `remotes`: the logins to peer instances, for the drives mounted from them (none: local only).
http::Handler visual_search_handler(std::shared_ptr<peer::RemoteRegistry> remotes = {});
http::Handler visual_query_upload_internal_handler();
http::Handler visual_query_delete_internal_handler();

// ----- form rules -----
using FormFields = std::map<std::string, std::string>;  // first value of each text field
// The snake_case field, else (only when it is absent) the camelCase one.
std::optional<std::string> form_field(const FormFields& form, std::string_view snake, std::string_view camel);
// Trimmed, one leading "+" allowed, decimal digits only; absent, empty, 0, malformed or overflowing
// give `fallback`; above `limit` gives `limit`.
std::uint64_t parse_form_number(const std::optional<std::string>& text, std::uint64_t fallback,
                                std::uint64_t limit);
bool parse_form_flag(const std::optional<std::string>& text);
// None: all drives. A JSON array keeps its order and repeats; a comma list is sorted and unique.
std::optional<std::vector<std::uint8_t>> parse_drive_indices(const std::optional<std::string>& text);
VisualSearchParams visual_params_from_form(const FormFields& form);

// The local group first (when it has drives), then one group per remote server name.
std::vector<VisualSearchTarget> group_search_drives(const std::optional<std::vector<std::uint8_t>>& filter,
                                                    const ntfs_cache::CoreData& core,
                                                    const std::string& local_server_name);
std::vector<VisualQueryFrameJson> group_hits_by_query_frame(std::vector<VisualQueryFrameJson> frames,
                                                            const std::vector<VisualSearchFileJson>& hits,
                                                            std::uint64_t top_k);

// The query cache file name of one search: "vq_{ms}_{sequence}_{sanitized name}".
std::string visual_query_cache_name(std::string_view sanitized_name);

}  // namespace vandrelle::com::visual_search
