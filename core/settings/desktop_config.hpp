// The desktop program's view of "config/config.json": 16 of the main record's 21 keys, read with
// the main record's rules (the five keys it leaves out are skipped like any unknown key, so every
// file the daemon writes is readable here). The desktop program never writes this view.
//
// Its positional form lists the 16 values in the view's own order, which differs from the main
// record's from the eleventh value on; length errors say "struct Config with 16 elements".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.hpp"
#include "core/util/json/reader.hpp"

namespace vandrelle::settings::desktop {

struct Config {
  std::string server_name;
  std::string username;
  // As stored; the desktop program sends it to its own daemon and never logs it.
  std::string password;
  std::int64_t last_password_change = 0;
  std::uint16_t port_https = 0;
  std::uint16_t port_http = 0;
  std::optional<std::vector<std::string>> drive_list;
  std::optional<std::vector<HotKeyItem>> hot_keys;
  bool open_link_after_boot = false;
  std::uint64_t max_batch = 0;
  bool hide_desktop_window_on_startup = false;
  bool native_log_enabled = false;
  InstancePolicy instance_policy;
  bool boot_root_autostart_enabled = false;
  bool desktop_window_low_memory_when_visible = true;
  bool desktop_window_suspend_when_hidden = true;

  bool operator==(const Config&) const = default;
};

// The native-log switch read alone; false when missing, null is an error.
struct NativeLogConfig {
  bool native_log_enabled = false;

  bool operator==(const NativeLogConfig&) const = default;
};

json::Status read_json(json::Reader& r, Config& out);
json::Status read_json(json::Reader& r, NativeLogConfig& out);

// Whole-document readers: the record and only white space after it.
json::Result<Config> read_desktop_config(std::string_view text);
json::Result<NativeLogConfig> read_native_log_config(std::string_view text);

// The desktop program's reader of one hot key (object or array of three strings).
json::Status deserialize_hot_key_item_desktop(json::Reader& r, HotKeyItem& out);

// The view used when the file cannot be located, read or parsed. The account password is the
// installation's initial password (a setting, never a constant of the program).
Config default_desktop_config(std::string initial_password);

// The 16 keys in the view's order: `desktop_config_field_visitor` maps a key to its index by
// exact byte comparison, or none for a key to skip.
inline constexpr std::string_view kDesktopConfigKeys[] = {"server_name",
                                                          "username",
                                                          "password",
                                                          "last_password_change",
                                                          "port_https",
                                                          "port_http",
                                                          "drive_list",
                                                          "hot_keys",
                                                          "open_link_after_boot",
                                                          "max_batch",
                                                          "hide_desktop_window_on_startup",
                                                          "native_log_enabled",
                                                          "instance_policy",
                                                          "boot_root_autostart_enabled",
                                                          "desktop_window_low_memory_when_visible",
                                                          "desktop_window_suspend_when_hidden"};
std::optional<std::size_t> desktop_config_field_visitor(std::string_view key);

}  // namespace vandrelle::settings::desktop
