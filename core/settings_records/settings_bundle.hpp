// The settings bundle: every backend settings module of an installation in one JSON document, so
// that a user can back the settings up and restore them here or on another machine.
//
// `SettingsBackendBundle` holds nine members, in this order (the export's order and the positional
// form's): "config", "share_config", "sync_config", "llm_config", "rules", "remote_servers",
// "remote_mounts", "remote_tokens", "search_annotations". Secrets travel in the form in which each
// module stores them (share password hashes, provider tokens, remote-server passwords, remote
// tokens); the account's "username", "password" and "last_password_change" and the boot start's
// "saved_system_password" never leave the installation and are never taken from a bundle.
//
// collect_backend_bundle reads the current settings (it never fails, a module it cannot read takes
// its default); apply_backend_bundle writes a bundle over them module by module and stops at the
// first failure, leaving the undo to its caller (bundle_import.hpp). All file work goes through the
// `SettingsHome` seam so that tests can fail any module's write.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.hpp"
#include "core/settings_records/remote_mounts.hpp"
#include "core/settings_records/remote_servers.hpp"
#include "core/settings_records/rules.hpp"
#include "core/settings_records/search_annotations.hpp"
#include "core/settings_records/share_config.hpp"
#include "core/settings_records/shared_states.hpp"
#include "core/settings_records/sync_config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::settings_records {

inline constexpr std::uint32_t kBundleVersion = 1;

// The nine modules in member order; the names are the members' keys and the import's
// "applied_modules" entries.
enum class BundleModule : std::uint8_t {
  config,
  share_config,
  sync_config,
  llm_config,
  rules,
  remote_servers,
  remote_mounts,
  remote_tokens,
  search_annotations,
};
inline constexpr std::size_t kBundleModuleCount = 9;
std::string_view bundle_module_name(BundleModule module);

struct SettingsBackendBundle {
  // Any JSON value as read (the import requires an object); at export the main settings as a
  // document tree with sorted keys, without the account keys and "saved_system_password".
  json::RawValue config{std::string("null")};
  ShareConfig share_config = default_share_config();
  SyncConfig sync_config;  // a missing member reads as default_sync_config() (a new device id)
  LlmConfig llm_config = default_llm_config();
  RulesExtHandler rules;  // a missing member reads as empty rules, maps and profiles
  std::vector<RemoteServerStruct> remote_servers;
  std::vector<RemoteMountConfig> remote_mounts;
  RemoteTokens remote_tokens;
  SearchAnnotationsFile search_annotations = default_search_annotations_file();
  // Which members the document carried; bit i is BundleModule i. A member left out keeps the
  // installation's current module at import (it is not reset to the default above).
  std::bitset<kBundleModuleCount> present;

  bool has(BundleModule module) const { return present.test(static_cast<std::size_t>(module)); }
};

// Reads a bundle standing as a value at the reader's position: an object (members in any order,
// unknown keys skipped, a repeated key refused with the reader's "duplicate field" error) or an
// array of up to nine members in order. Null is refused for every member but "config".
json::Result<SettingsBackendBundle> read_settings_backend_bundle(json::Reader& r);
json::Status read_json(json::Reader& r, SettingsBackendBundle& out);
// The nine members, compact, in order, each by its record's compact writer.
void write_json(json::Writer& w, const SettingsBackendBundle& bundle);

// The export reply: {"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":{...}}.
std::string write_bundle_export_response(const SettingsBackendBundle& bundle);

// The normalisation of a password the user types to confirm an import or export, applied to the
// entered and the stored password alike: Unicode white space trimmed from both ends.
std::string_view normalize_entered_password(std::string_view password);

// Writes one settings file whole. `owner_only`: created 0600 and an existing file narrowed to 0600.
// Answers the file system's message.
using SettingsFileWriter =
    std::function<std::expected<void, Error>(const std::filesystem::path&, std::string_view, bool)>;

// Where the settings live: the working folder, the in-memory states, the main settings record the
// process loaded at start (the fallback of load_current_config) and the file writer (the atomic
// settings writer unless a test injects faults).
struct SettingsHome {
  std::filesystem::path root;
  SettingsStates states;
  settings::Config loaded_config;
  SettingsFileWriter write_file;  // empty: the atomic settings writer
};

// "config/config.json" under `home.root` read as a Config; when it is missing, unreadable or does
// not read, `home.loaded_config`. Reports nothing.
settings::Config load_current_config(const SettingsHome& home);

// The current settings: the files under "config/", the content rules in use and, when
// `include_tokens`, the token table. A module that cannot be read takes its default; nothing is
// reported and nothing written. Every member is marked present.
SettingsBackendBundle collect_backend_bundle(const SettingsHome& home, bool include_tokens);

struct AppliedBundle {
  std::vector<std::string> applied_modules;  // names, in module order
  std::vector<std::string> warnings;         // one per member the bundle left out
};

// Writes each present member over its module in module order, replacing the in-memory state of a
// module only after its file was written. Module 1 merges the bundle's "config" object over the
// current record (the account keys and "saved_system_password" keep their current values);
// module 2 refuses share settings that the share route would refuse. Stops at the first failure
// with its text (no prefix); what was applied stays applied.
std::expected<AppliedBundle, Error> apply_backend_bundle(const SettingsBackendBundle& bundle,
                                                         const SettingsHome& home);

}  // namespace vandrelle::settings_records
