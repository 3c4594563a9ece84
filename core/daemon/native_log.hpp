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

// Writes the message to standard error and, when the log is on, "[{ms} pid={pid}] {message}" to
// "config/VandrelleNative.log" (creating "config"). Never fails.
void native_log(std::string_view message);

// When the log is on, appends "{local time} Launcher: {text}" to "VandrelleNative.log" in `folder`
// (which is not created). Never fails.
void write_native_log_line(const std::filesystem::path& folder, std::string_view text);

}  // namespace vandrelle::daemon
