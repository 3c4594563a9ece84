// Settings that name folders of this machine are refused while one of them is no folder: a drive
// line that is not a full path, or names nothing, would be saved and then index nothing without a
// word; a share folder that does not exist would be served as an empty share. The checks wrap the
// settings routes (they belong to the account and share modules) and answer 400 with
// {"error": text} naming the first line at fault; a body they cannot read goes to the route as it
// is, which refuses it in its own way. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/http/router.hpp"
#include "core/settings_records/share_config.hpp"

namespace vandrelle::daemon {

// The refusal text for the first drive line that check_drive_paths does not find to be a folder,
// or none when every line is one. An absent list (null) is fine: it indexes nothing on purpose.
std::optional<std::string> drive_list_problem(const std::vector<std::string>& lines);

// The refusal text for the first share whose folder is not an existing folder, or none. A blank
// folder is left to the share route, which asks for one in its own words.
std::optional<std::string> share_folder_problem(
    const std::vector<settings_records::ShareUserUpdateRequest>& users);

// POST /api/update_config and POST /api/share_config with the checks above in front.
http::Handler checking_drive_lines(http::Handler update_config);
http::Handler checking_share_folders(http::Handler update_share_config);

}  // namespace vandrelle::daemon
