// The daemon's diagnostic file "VandrelleNative.log": start-up messages (also on standard error)
// and lines about the native helper program. Off unless VANDRELLE_NATIVE_LOG or the setting
// `native_log_enabled` switches it on. Every line is one append; nothing is buffered or kept open,
// so any thread may log at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vandrelle::daemon {

// The switch as it stands now: the environment, read afresh, else the loaded settings.
bool native_log_enabled_now();

// The log target of the native log's own lines.
inline constexpr std::string_view kNativeLogTarget = "native";

// Installs the daemon's log hook (base/log.hpp) for the whole process: lines of the target
// kNativeLogTarget go to standard error and, when the log is on, as "[{ms} pid={pid}] {message}"
// to "config/VandrelleNative.log" (creating "config"); every other line goes to the console as the
// base layer's console hook writes it. Call once, first thing at start.
void install_daemon_log_hook();

// Hands the message to the log hook under kNativeLogTarget (before install_daemon_log_hook, it
// reaches standard error only). Never fails.
void native_log(std::string_view message);

// When the log is on, appends "{local time} Launcher: {text}" to "VandrelleNative.log" in `folder`
// (which is not created). Never fails.
void write_native_log_line(const std::filesystem::path& folder, std::string_view text);

}  // namespace vandrelle::daemon
