#include "core/com/login/login_records.hpp"

namespace vandrelle::com::login {

json::Status read_json(json::Reader& r, LoginReqJson& out) {
  return json::read_record(
      r, "LoginReqJson",
      {json::required("username", out.username), json::required("password", out.password)});
}

json::Status read_json(json::Reader& r, ChangePasswordReqJson& out) {
  return json::read_record(
      r, "ChangePasswordReqJson",
      {json::required("old_password", out.old_password), json::required("new_password", out.new_password)});
}

json::Status read_json(json::Reader& r, UpdateConfigReqJson& out) {
  return json::read_record(
      r, "UpdateConfigReqJson",
      {json::required("current_password", out.current_password),
       json::required("server_name", out.server_name), json::required("port_https", out.port_https),
       json::required("port_http", out.port_http), json::optional("drive_list", out.drive_list),
       json::optional("hot_keys", out.hot_keys),
       json::required("open_link_after_boot", out.open_link_after_boot),
       json::required("max_batch", out.max_batch),
       json::optional("ffmpeg_max_parallelism", out.ffmpeg_max_parallelism),
       json::optional("ocr_max_parallelism", out.ocr_max_parallelism),
       json::optional("hide_console_on_startup", out.hide_console_on_startup),
       json::defaulted("hide_desktop_window_on_startup", out.hide_desktop_window_on_startup),
       json::defaulted("allow_multi_vandrelle", out.allow_multi_vandrelle),
       json::defaulted("allow_multi_native", out.allow_multi_native),
       json::defaulted("boot_root_autostart_enabled", out.boot_root_autostart_enabled),
       json::defaulted("saved_system_password", out.saved_system_password),
       json::defaulted("gpu_enabled", out.gpu_enabled)});
}

void UpdateConfigReqJson::apply_to(settings::Config& config) const {
  config.server_name = server_name;
  config.port_https = port_https;
  config.port_http = port_http;
  config.drive_list = drive_list;
  config.hot_keys = hot_keys;
  config.open_link_after_boot = open_link_after_boot;
  config.max_batch = max_batch;
  config.ffmpeg_max_parallelism = ffmpeg_max_parallelism;
  config.ocr_max_parallelism = ocr_max_parallelism;
  config.hide_console_on_startup = hide_console_on_startup;
  config.hide_desktop_window_on_startup = hide_desktop_window_on_startup;
  if (allow_multi_vandrelle) config.instance_policy.allow_multi_vandrelle = *allow_multi_vandrelle;
  if (allow_multi_native) config.instance_policy.allow_multi_native = *allow_multi_native;
  if (boot_root_autostart_enabled) config.boot_root_autostart_enabled = *boot_root_autostart_enabled;
  // The system password is never stored: a page that still sends one has it dropped here.
  if (gpu_enabled) config.gpu_enabled = *gpu_enabled;
}

void write_json(json::Writer& w, const LoginResJson& v) {
  w.begin_object();
  w.member("server_name", v.server_name);
  w.member("access_token", v.access_token);
  w.member("platform", v.platform);
  w.end_object();
}

std::string write_config_res_json(const settings::Config& config) {
  json::Writer w;
  w.begin_object();
  w.member("server_name", config.server_name);
  w.member("port_https", config.port_https);
  w.member("port_http", config.port_http);
  w.member("drive_list", config.drive_list);
  settings::write_hot_keys_field(w, config.hot_keys);
  w.member("open_link_after_boot", config.open_link_after_boot);
  w.member("max_batch", config.max_batch);
  w.member("ffmpeg_max_parallelism", config.ffmpeg_max_parallelism);
  w.member("ocr_max_parallelism", config.ocr_max_parallelism);
  w.member("hide_console_on_startup", config.hide_console_on_startup.value_or(false));
  w.member("hide_desktop_window_on_startup", config.hide_desktop_window_on_startup);
  w.member("allow_multi_vandrelle", config.instance_policy.allow_multi_vandrelle);
  w.member("allow_multi_native", config.instance_policy.allow_multi_native);
  w.member("boot_root_autostart_enabled", config.boot_root_autostart_enabled);
  w.member("has_saved_system_password", false);
  w.member("gpu_enabled", config.gpu_enabled);
  w.end_object();
  return std::move(w).take();
}

}  // namespace vandrelle::com::login
