#include "core/daemon/folder_checks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/com/login/login_records.hpp"
#include "core/com/share/share_routes.hpp"
#include "core/daemon/drive_check.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"

namespace vandrelle::daemon {

namespace {

// The words of the drive check's statuses, as the settings page shows them beside each line.
std::string_view drive_status_words(std::string_view status) {
  if (status == "not_found") return "no folder exists there";
  if (status == "not_directory") return "this is a file, not a folder";
  if (status == "invalid_format") return "not a full path: it must start with \"/\"";
  return "this path cannot be used";
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A share name the share route refuses (empty, a separator, a parent step): that refusal, in the
// route's own words, is the one to give, so its folder is not looked at here.
bool refused_share_name(std::string_view name) {
  return name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> drive_list_problem(const std::vector<std::string>& lines) {
  for (const records::DriveCheckItem& item : check_drive_paths(lines)) {
    if (item.status == "ok") continue;
    return fmt::format("The drive list line \"{}\" cannot be indexed: {}.", item.input,
                       drive_status_words(item.status));
  }
  return std::nullopt;
}

std::optional<std::string> share_folder_problem(
    const std::vector<settings_records::ShareUserUpdateRequest>& users) {
  for (const auto& user : users) {
    for (const auto& share : user.shares) {
      const std::string root = trimmed(share.root);
      if (root.empty() || refused_share_name(trimmed(share.name))) continue;
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0)
        return fmt::format("The folder of share \"{}\" does not exist on this computer: {}",
                           trimmed(share.name), root);
      if (!S_ISDIR(st.st_mode))
        return fmt::format("The folder of share \"{}\" is a file, not a folder: {}", trimmed(share.name),
                           root);
    }
  }
  return std::nullopt;
}

http::Handler checking_drive_lines(http::Handler update_config) {
  return [inner = std::move(update_config)](http::RequestContext& context) {
    if (http::has_json_content_type(context.request)) {
      const auto body = json::parse<com::login::UpdateConfigReqJson>(http::json_body_text(context.request));
      if (body && body->drive_list) {
        if (auto problem = drive_list_problem(*body->drive_list))
          return http::render_bad_request(context.reply, *problem);
      }
    }
    inner(context);
  };
}

http::Handler checking_share_folders(http::Handler update_share_config) {
  return [inner = std::move(update_share_config)](http::RequestContext& context) {
    if (http::has_json_content_type(context.request)) {
      const auto body =
          json::parse<com::share::ShareConfigUpdateRequest>(http::json_body_text(context.request));
      if (body) {
        if (auto problem = share_folder_problem(body->users))
          return http::render_bad_request(context.reply, *problem);
      }
    }
    inner(context);
  };
}

}  // namespace vandrelle::daemon
