// The main settings record, stored in "config/config.json": the local API account, listening
// ports, indexed roots, global hot keys, start-up and window behaviour, work limits and the
// instance policy.
//
// Reading accepts the object form (keys in any order, unknown keys skipped, duplicates refused)
// and the positional form (an array of the values in field order whose first ten values are
// required), with the JSON layer's error texts ("missing field `username` at line 1 column 2",
// "invalid length 9, expected struct Config with 21 elements"). Writing emits all 21 keys in
// field order; an absent optional value is null, so a rewrite keeps null where the file had null
// or nothing. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings {

// One global hot key: the action `name` ("default_page", "current_path", "context_search"), the
// key combination ("alt+q") and the local page it opens. All three keys are required.
struct HotKeyItem {
  std::string name;
  std::string hot_key;
  std::string param;

  bool operator==(const HotKeyItem&) const = default;
};

// Which programs may run more than once; each flag is false when missing.
struct InstancePolicy {
  bool allow_multi_vandrelle = false;
  bool allow_multi_native = false;

  bool operator==(const InstancePolicy&) const = default;
};

// Field order is the file's key order and the positional form's value order. The member
// initialisers are the defaults of missing keys; keys without one are required.
struct Config {
  std::string server_name;
  std::string username;
  // Stored as entered (the desktop program sends it to its daemon); never logged.
  std::string password;
  // Seconds since the Unix epoch; tokens issued before it are refused.
  std::int64_t last_password_change = 0;
  std::uint16_t port_https = 0;
  std::uint16_t port_http = 0;
  std::optional<std::vector<std::string>> drive_list;
  std::optional<std::vector<HotKeyItem>> hot_keys;
  bool open_link_after_boot = false;
  // Taken as is; content indexing clamps it to 1..64 itself.
  std::uint64_t max_batch = 0;
  std::optional<std::uint64_t> ffmpeg_max_parallelism;
  std::optional<std::uint64_t> ocr_max_parallelism;
  std::optional<bool> hide_console_on_startup;
  bool hide_desktop_window_on_startup = false;
  bool native_log_enabled = false;
  InstancePolicy instance_policy;
  bool boot_root_autostart_enabled = false;
  // Administrator password for the boot start, "" when none; never logged.
  std::string saved_system_password;
  bool desktop_window_low_memory_when_visible = true;
  bool desktop_window_suspend_when_hidden = true;
  bool gpu_enabled = true;

  bool operator==(const Config&) const = default;
};

// Member readers, usable inside any record (object or positional form).
json::Status read_json(json::Reader& r, HotKeyItem& out);
json::Status read_json(json::Reader& r, InstancePolicy& out);
json::Status read_json(json::Reader& r, Config& out);
// Member writers: objects with the keys in field order.
void write_json(json::Writer& w, const HotKeyItem& v);
void write_json(json::Writer& w, const InstancePolicy& v);
void write_json(json::Writer& w, const Config& v);

// The whole text of a settings file: the record and only white space after it.
json::Result<Config> read_config(std::string_view text);
// The record held in a document tree (a settings bundle's "config"); same rules, errors carry
// no position.
json::Result<Config> read_config_value(const nlohmann::json& tree);

// Indented text, two spaces a level, no line break at the end (first start, port rewrite,
// bundle import).
std::string write_config_file(const Config& config);
// Compact text, no white space outside strings (rewrites after settings changes).
std::string write_config(const Config& config);
// The record as a document tree; object keys come out sorted when written.
nlohmann::json config_to_json_value(const Config& config);

// The members "hot_keys" (null or a list of {name, hot_key, param}) and "instance_policy"
// ({allow_multi_vandrelle, allow_multi_native}) of any object being written; other records
// (the settings reply) embed them in the same form.
void write_hot_keys_field(json::Writer& w, const std::optional<std::vector<HotKeyItem>>& hot_keys);
void write_instance_policy_field(json::Writer& w, const InstancePolicy& policy);

// The record written when "config/config.json" does not exist. The account password is not a
// constant of the program: the installation supplies it.
Config first_start_config(std::string initial_password);

// The five hot keys of a first start (search in the file manager's folder, content search, quick
// launcher, launcher panel, context search); each page address names the local server at
// `port_http` (no port for 80, as the first start writes them).
std::vector<HotKeyItem> default_hot_keys(std::uint16_t port_http = 80);

}  // namespace vandrelle::settings
