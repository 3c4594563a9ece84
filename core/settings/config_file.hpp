// The main settings file on disk: loading it once per process, and replacing it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/settings/config.hpp"
#include "core/settings/error.hpp"

namespace vandrelle::settings {

enum class ConfigLayout {
  kCompact,   // write_config: after a settings update, a password change, a boot-start change
  kIndented,  // write_config_file: first start, port rewrite, bundle import
};

// Reads and parses the settings file at `path`.
std::expected<Config, Error> load_config_file(const std::filesystem::path& path);

// Replaces the settings file with the record in the given layout, creating its folder with any
// missing parents. The file is replaced atomically (a crash leaves the old or the new text, never
// a truncated file); a new file is readable and writable by its owner only, an existing one keeps
// its owner and what it has of those permissions (never more).
std::expected<void, Error> save_config_file(const std::filesystem::path& path, const Config& config,
                                            ConfigLayout layout);

// Writes the first-start record (indented) when no file exists at `path`; an existing file is
// left unchanged. Answers true when it wrote the file.
std::expected<bool, Error> install_first_start_config(const std::filesystem::path& path,
                                                      std::string initial_password);

// The process-wide record: "config/config.json" under the working directory, read on the first
// call and kept unchanged for the life of the process (later calls return the same object, also
// the same error). Thread-safe. A failure is for the caller to report: the daemon prints
// msg::kFailedToLoad with the error and ends.
const std::expected<Config, Error>& config_lazy();

}  // namespace vandrelle::settings
