// Small routes of the daemon itself: version, agreement, platform permissions, shutdown, relaunch.
#pragma once

#include <filesystem>
#include <optional>

#include "core/http/router.hpp"

namespace vandrelle::daemon {

// GET /api/ver -> {"ver":"2.37.1"} (public).
void version_handler(http::RequestContext& context);
// GET /api/agreement -> {"agreement": the embedded agreement text} (public).
void agreement_handler(http::RequestContext& context);
// GET /api/macos/permissions -> the permissions record; this platform reports it unsupported.
void status_handler(http::RequestContext& context);
// POST /api/internal/shutdown -> "OK"; the process ends with status 0 100 ms later.
void shutdown_handler(http::RequestContext& context);
// GET /api/relaunch -> "OK"; 100 ms later the daemon replaces itself by a new instance.
void relaunch_handler(http::RequestContext& context);

// The first path, from the executable upwards, whose extension is exactly "app".
std::optional<std::filesystem::path> find_app_ancestor_dir(const std::filesystem::path& executable);

}  // namespace vandrelle::daemon
