// Request and reply bodies of the login and account routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::login {

// POST /api/login: {"username", "password"}, or ["user", "password"].
struct LoginReqJson {
  std::string username;
  std::string password;
};

// The login reply: members in this order; "platform" is always "linux" here.
struct LoginResJson {
  std::string server_name;
  std::string access_token;
  std::string platform = "linux";
};

// POST /api/change_password: {"old_password", "new_password"}, or the two texts in that order.
struct ChangePasswordReqJson {
  std::string old_password;
  std::string new_password;
};

// POST /api/update_config: 17 members, or an array of 11 to 17 values in this order. Members that
// may be null count null as absent; members 13 to 17 change the stored value only when given.
struct UpdateConfigReqJson {
  std::string current_password;
  std::string server_name;
  std::uint16_t port_https = 0;
  std::uint16_t port_http = 0;
  std::optional<std::vector<std::string>> drive_list;
  std::optional<std::vector<settings::HotKeyItem>> hot_keys;
  bool open_link_after_boot = false;
  std::uint64_t max_batch = 0;
  std::optional<std::uint64_t> ffmpeg_max_parallelism;
  std::optional<std::uint64_t> ocr_max_parallelism;
  std::optional<bool> hide_console_on_startup;
  bool hide_desktop_window_on_startup = false;
  std::optional<bool> allow_multi_vandrelle;
  std::optional<bool> allow_multi_native;
  std::optional<bool> boot_root_autostart_enabled;
  std::optional<std::string> saved_system_password;
  std::optional<bool> gpu_enabled;

  // Members 2 to 12 always replace their settings; 13 to 17 only when given.
  void apply_to(settings::Config& config) const;
};

json::Status read_json(json::Reader& r, LoginReqJson& out);
json::Status read_json(json::Reader& r, ChangePasswordReqJson& out);
json::Status read_json(json::Reader& r, UpdateConfigReqJson& out);
void write_json(json::Writer& w, const LoginResJson& v);

// GET /api/get_config: the sixteen public members of the settings, compact. The account, the saved
// system password and the time of the last password change are left out.
std::string write_config_res_json(const settings::Config& config);

}  // namespace vandrelle::com::login
