// The settings page's help with the drive list: which entered paths can be index roots, and which
// folders complete a path being typed. Both only look; nothing is changed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/step_error.hpp"
#include "core/http/router.hpp"
#include "core/platform/real_user.hpp"
#include "core/records/system_records.hpp"

namespace vandrelle::daemon {

inline constexpr std::size_t kMaxCheckItems = 1024;
inline constexpr std::size_t kMaxDrivePathBytes = 8192;
inline constexpr std::size_t kMaxSuggestions = 40;

// One DriveCheckItem per item, in order.
std::vector<records::DriveCheckItem> check_drive_paths(const std::vector<std::string>& items);

// The folders below the query's parent whose names start with the part after its last "/", each
// as parent + name + "/", at most 40, sorted by bytes. When `viewer` is given (a root daemon acting
// for its user) only folders that user may enter are offered, and a parent the user may not list
// is refused like any other listing failure. The error is the system's text.
std::expected<std::vector<std::string>, StepError> suggest_drive_paths(
    std::string_view query, const std::optional<platform::RealUser>& viewer = std::nullopt);

// POST /api/drive_list/check and POST /api/drive_list/suggest.
void check_handler(http::RequestContext& context);
void suggest_handler(http::RequestContext& context);

}  // namespace vandrelle::daemon
