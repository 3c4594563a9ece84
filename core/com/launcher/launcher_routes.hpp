// The quick launcher and the launcher groups:
//   POST "/api/quick_launcher"   quick_launcher_handler: a name search ranked for launching
//                                 (programs and desktop entries first), at most two at once
//   GET  "/api/launcher_groups"  launcher_groups_get_handler: the groups with their icons
//   POST "/api/launcher_groups"  launcher_groups_post_handler: replaces every group
//
// The groups live only in "config/launcher_groups.json", read and rewritten under one process-wide
// lock, with one 128 px icon per item path kept in step with the groups on every request.
// Blocking handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/com/search/search_routes.hpp"
#include "core/http/router.hpp"
#include "core/settings_records/launcher_groups.hpp"

namespace vandrelle::com::launcher {

http::Handler quick_launcher_handler(search::CoreSource core, search::AnnotationSource annotations = {});

// The icon of one item path as PNG base64 at 128 px, or none; the groups' upkeep asks it.
using GroupIconFetch = std::function<std::optional<std::string>(const std::string& path)>;

// The toolkit lookup with a 5 s limit, scaled into 128 x 128 (the default fetch).
std::optional<std::string> fetch_icon_blocking(const std::string& path);

// Drops the icons of paths no group holds and fetches again every item icon that is missing, marked
// stale (version 0), undecodable or smaller than 128 x 128; answers whether an icon was removed or
// stored. Each distinct path is fetched at most once per call.
bool prune_launcher_group_items(settings_records::LauncherGroupsGetResponse& record,
                                const GroupIconFetch& fetch);

// `file` is the groups file (the working folder's "config/launcher_groups.json" in the daemon);
// `fetch` none means fetch_icon_blocking.
http::Handler launcher_groups_get_handler(std::string file, GroupIconFetch fetch = {});
http::Handler launcher_groups_post_handler(std::string file, GroupIconFetch fetch = {});

}  // namespace vandrelle::com::launcher
