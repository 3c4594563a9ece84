// The request and reply records of the daemon's own settings-page routes: the drive-list check and
// folder completion, and the switch of the start at login.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

// POST /api/drive_list/check
struct DriveCheckReq {
  std::vector<std::string> items;
};
json::Status read_json(json::Reader& r, DriveCheckReq& out);

struct DriveCheckItem {
  std::string input;   // as received
  std::string value;   // trimmed and without trailing "/"
  std::string status;  // "ok", "not_found", "not_directory", "unsupported", "invalid_format"

  bool operator==(const DriveCheckItem&) const = default;
};
// {"platform":"linux","items":[{"input","value","status"}...]}
std::string write_drive_check_reply(const std::vector<DriveCheckItem>& items);

// POST /api/drive_list/suggest
struct DriveSuggestReq {
  std::string query;
};
json::Status read_json(json::Reader& r, DriveSuggestReq& out);
// [{"value": folder + "/", "status":"ok"}...]
std::string write_drive_suggestions(const std::vector<std::string>& values);

// POST /api/boot_autostart/apply. A `system_password` member is accepted from older pages and
// ignored: start at login no longer needs one.
struct BootAutostartApplyReqJson {
  std::string current_password;
  bool enable = false;
  std::optional<std::string> system_password;
};
json::Status read_json(json::Reader& r, BootAutostartApplyReqJson& out);

}  // namespace vandrelle::records
