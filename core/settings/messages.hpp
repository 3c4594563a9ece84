// Every fixed text of the settings module, byte for byte: file names, error texts and the lines
// the desktop program writes to its log about the settings file.
#pragma once

#include <string_view>

namespace vandrelle::settings::msg {

// Loading the process-wide record.
inline constexpr std::string_view kCouldNotRead = "could not read config/config.json";
inline constexpr std::string_view kCouldNotParse = "could not parse config/config.json";
inline constexpr std::string_view kCouldNotWrite = "could not write config/config.json";
// Printed by the daemon before it ends when the process-wide record does not load.
inline constexpr std::string_view kFailedToLoad = "Failed to load config/config.json";

// Desktop log lines of the desktop program's settings load; {} are fmt placeholders for the
// path and the error text.
inline constexpr std::string_view kDesktopNotFound = "config/config.json not found, using default config";
inline constexpr std::string_view kDesktopReadFailedFromArgs =
    "Failed to read config/config.json from {}: {}, using default config";
inline constexpr std::string_view kDesktopNotFoundOrInvalid =
    "config/config.json not found or invalid at {}: {}, using default config";

// Command-line options and environment variables.
inline constexpr std::string_view kArgConfig = "--config";
inline constexpr std::string_view kArgConfigPath = "--config-path";
inline constexpr std::string_view kEnvLaunchCwd = "VANDRELLE_LAUNCH_CWD";
inline constexpr std::string_view kEnvNativeLog = "VANDRELLE_NATIVE_LOG";
inline constexpr std::string_view kEnvInitialPassword = "VANDRELLE_INITIAL_PASSWORD";
// The folder name (any letter case) at which the search for the settings file above the
// executable stops.
inline constexpr std::string_view kAppFolderName = "app";

// Record names as read errors show them ("struct Config with 21 elements").
inline constexpr std::string_view kRecordConfig = "Config";
inline constexpr std::string_view kRecordHotKeyItem = "HotKeyItem";
inline constexpr std::string_view kRecordInstancePolicy = "InstancePolicy";
inline constexpr std::string_view kRecordNativeLogConfig = "NativeLogConfig";

}  // namespace vandrelle::settings::msg
