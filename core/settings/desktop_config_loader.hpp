// Locating and loading the desktop program's settings view, and its native-log switch.
//
// Loading never fails: when the file cannot be located, read or parsed, the result is
// default_desktop_config and one line for the desktop log says why. The library does not write
// the log itself; the desktop shell writes `log_line` when present.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/settings/desktop_config.hpp"

namespace vandrelle::settings::desktop {

// The first settings path given on the command line: the argument after "--config" or
// "--config-path", or the text after "--config=" or "--config-path="; none when no argument
// matches. `args` excludes the program name or includes it; either works.
std::optional<std::filesystem::path> config_path_from_args(std::span<const std::string> args);

// Where desktop_config_path looks; from_process() fills it from the running process.
struct PathProbe {
  std::filesystem::path current_dir;
  // The value of VANDRELLE_LAUNCH_CWD, when set.
  std::optional<std::filesystem::path> launch_cwd;
  // The running executable's full path, when known.
  std::optional<std::filesystem::path> executable;

  static PathProbe from_process();
};

// The first existing file among: "config/config.json" under the current folder; under the
// launch folder (when that is a folder); in the executable's folder; beside the nearest folder
// above the executable named "app" in any letter case (the walk stops at that folder). None
// otherwise.
std::optional<std::filesystem::path> desktop_config_path(const PathProbe& probe);

struct DesktopConfigLoad {
  Config config;
  // The desktop-log line when the defaults were used; never contains the password.
  std::optional<std::string> log_line;
};

// Loads the view from the path given by `args`, else from desktop_config_path(probe), falling
// back to default_desktop_config(initial_password).
DesktopConfigLoad load_desktop_config(std::span<const std::string> args, const PathProbe& probe,
                                      std::string initial_password);

// The same, once per process: the first call loads, later calls return the first result
// whatever their arguments. Thread-safe.
const DesktopConfigLoad& desktop_config_once(std::span<const std::string> args, std::string initial_password);

// The native-log switch from the value of VANDRELLE_NATIVE_LOG: "1", "on", "yes", "true" give
// true and "0", "no", "off", "false" false (any letter case); otherwise `native_log_enabled` of
// the located file's text (none, unreadable or unparsable gives false).
bool native_log_enabled_from(std::optional<std::string_view> env_value, std::span<const std::string> args,
                             const PathProbe& probe);
// The same for this process, computed on the first call and kept. Thread-safe.
bool native_log_enabled_from_env(std::span<const std::string> args);

}  // namespace vandrelle::settings::desktop
