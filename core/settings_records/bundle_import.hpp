// Importing a settings bundle over the current settings, with a dated backup and a full undo.
//
// import_backend_bundle runs the steps after the request checks: under one process-wide import
// lock it copies the eight settings files and the five in-memory states, writes the files into a
// new backup folder "backups/settings_bundle/<stamp>/", applies the bundle (settings_bundle.hpp)
// and rebuilds the annotation runtime; when applying or rebuilding fails, every file and state is
// put back as it was. The steps are public so that tests can drive and fault each one.
//
// Files are read and written under `SettingsHome::root`. Not for concurrent use except through
// import_backend_bundle, which serialises whole imports.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/records/handler_replies.hpp"
#include "core/settings_records/settings_bundle.hpp"

namespace vandrelle::settings_records {

// One settings file as it stood before the import.
struct SettingsFileSnapshot {
  std::string path;      // relative to the working folder, one of the eight files
  bool existed = false;  // false: there was no file at the path
  std::string contents;  // the bytes, when it existed
  mode_t mode = 0600;    // its permission bits, put back with the bytes
};

// The eight files, in the import's order ("config/config.json" ... the annotations file).
const std::vector<std::string_view>& bundle_settings_files();

// Reads the eight files. A file that exists but cannot be read (no permission, a folder in its
// place) fails the snapshot with the path and the file system's text: recording it as missing
// would make a restore delete it, and leaving it out would let a failed import keep half of it.
std::expected<std::vector<SettingsFileSnapshot>, Error> snapshot_settings_files(
    const std::filesystem::path& root);

struct RuntimeSettingsSnapshot {
  LlmConfig llm_config;
  RulesExtHandler content_rules;
  RemoteServerTable remote_servers;
  RemoteMountTable remote_mounts;
  RemoteTokens remote_tokens;
};
// Copies each state under its read lock, one at a time.
RuntimeSettingsSnapshot snapshot_runtime_settings(const SettingsStates& states);
// Puts each copy back under its write lock, one at a time, in the same order.
void restore_runtime_settings(const SettingsStates& states, const RuntimeSettingsSnapshot& snapshot);

// Creates "backups/settings_bundle/<stamp>" under `root` with its missing parents; the stamp is the
// local time `now` as "%Y%m%d-%H%M%S", then "-" and the milliseconds, then "-2", "-3", ... when a
// folder of that name exists, so two imports never share a folder. Answers the folder or the file
// system's text.
std::expected<std::filesystem::path, Error> create_settings_backup_dir(
    const std::filesystem::path& root,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes a copy of each file that existed into `dir`, named by its last path component, owner-only
// (0600). Stops at the first failure with its text.
std::expected<void, Error> write_settings_backup(const std::filesystem::path& dir,
                                                 const std::vector<SettingsFileSnapshot>& snapshot);

// Puts the files back: a file that existed gets its bytes and permission bits again (the main
// settings, language-model and remote-server files no wider than owner-only), a file that did not
// is deleted. Answers the paths it could not put back (empty when all went back).
std::vector<std::string> restore_settings_files(const std::filesystem::path& root,
                                                const std::vector<SettingsFileSnapshot>& snapshot);

// Rebuilds the search-annotation runtime from the annotations file just written.
using AnnotationRebuild = std::function<std::expected<void, Error>()>;

struct ImportFailure {
  std::string message;    // the whole "error" text of the 500 reply
  bool no_space = false;  // a write failed for want of room: the route answers 507 instead
};

// Steps 7 to 13 of an import (the caller has checked the body, the password and the token):
// snapshot, backup, apply, rebuild. Every failure is a 500 whose text starts with its step's
// prefix ("Failed to create backup directory: ", "Failed to write backup files: ", "Failed to
// import backend bundle: ", "Failed to rebuild search annotations runtime: ", "Failed to read
// settings files: "); after an apply or rebuild failure the files and states have been restored,
// and the text ends with " (not restored: <paths>)" when some file could not be put back.
// Thread-safe: imports run one at a time.
std::expected<records::SettingsBundleImportRes, ImportFailure> import_backend_bundle(
    const SettingsBackendBundle& bundle, const SettingsHome& home,
    const AnnotationRebuild& rebuild_annotations);

}  // namespace vandrelle::settings_records
