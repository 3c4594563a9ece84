// The main settings file on disk: loading it once per process, and replacing it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/settings/config.hpp"

namespace vandrelle::settings {

class Error {
 public:
  enum class Code {
    kRead,   // the file could not be read (missing, unreadable)
    kParse,  // the text is not a valid record
    kWrite,  // the file could not be replaced
  };

  // `message` is the fixed text ("could not read config/config.json"); `cause` the underlying
  // error (file system or JSON reader), never containing a setting's value.
  static Error read(std::string cause);
  static Error parse(std::string cause);
  static Error write(std::string cause);

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }
  // "could not parse config/config.json: missing field `username` at line 1 column 2"
  std::string to_string() const;

 private:
  Error(Code code, std::string message, std::string cause)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}

  Code code_;
  std::string message_;
  std::string cause_;
};

enum class ConfigLayout {
  kCompact,   // write_config: after a settings update, a password change, a boot-start change
  kIndented,  // write_config_file: first start, port rewrite, bundle import
};

// Reads and parses the settings file at `path`.
std::expected<Config, Error> load_config_file(const std::filesystem::path& path);

// Replaces the settings file with the record in the given layout, creating its folder with any
// missing parents. The file is replaced atomically (a crash leaves the old or the new text, never
// a truncated file); a new file is readable and writable by its owner only, an existing one keeps
// its permissions.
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
