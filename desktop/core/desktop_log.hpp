// The desktop program's one logger. Every line "[{ms since epoch} pid={pid}] {message}" goes to
// standard output and standard error (once when both are the same terminal, file or pipe), and, when the file
// log is switched on (VANDRELLE_NATIVE_LOG, else `native_log_enabled` of the settings file, decided once per
// process), is appended to the first candidate file that opens.
//
// Thread-safe; never fails and never throws: every write error is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::desktop {

inline constexpr std::string_view kDesktopLogName = "VandrelleDesktop.log";

// "[{ms} pid={pid}] {message}\n".
std::string format_log_line(std::int64_t epoch_ms, long pid, std::string_view message);

// The candidate log files, in order: VANDRELLE_DESKTOP_LOG when set; "VandrelleDesktop.log" in the
// user's own state folder (per_user_state_folder); "VandrelleDesktop.log" beside the executable.
// Neighbours that name the same path are merged.
std::vector<std::filesystem::path> desktop_log_paths();

// The user's private folder for the log and the tray icons: "vandrelle" under XDG_STATE_HOME (or
// ~/.local/state), else under XDG_RUNTIME_DIR; created 0700. Empty when neither can be made. The
// shared temporary folder is never used: a predictable name there could be planted by another user.
std::filesystem::path per_user_state_folder();

// Appends `line` to `path`: the parent chain is created, the file opened O_APPEND|O_CREAT|
// O_NOFOLLOW with mode 0600. False when it cannot be opened or written.
bool append_log_file(const std::filesystem::path& path, std::string_view line);

void desktop_log(std::string_view message);

// "Desktop diagnostics stage={} args={} cwd={} exe={} app_bundle=none native_log_enabled={}
// log_paths={}" through desktop_log.
void startup_mark(std::string_view stage);

// "b\"c": the text double-quoted, with backslash escapes for quotes, backslashes, \n, \r and \t.
std::string debug_quoted(std::string_view text);
// ["a", "b\"c"]: each text double-quoted with backslash escapes, comma-separated, in brackets.
std::string quoted_list(const std::vector<std::string>& items);

// The arguments of this process (program name included), recorded by the entry at start.
void remember_desktop_arguments(int argc, char** argv);
const std::vector<std::string>& desktop_arguments();

}  // namespace vandrelle::desktop
