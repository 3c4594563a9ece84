// The file manager behind a context search: which one it is, the folder a Dolphin window shows by
// its title, showing a chosen item in it, and the folder of the file manager in front through a
// small accessibility helper run under a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/context_session.hpp"
#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop::context {

enum class FileManagerKind : std::uint8_t { Dolphin, Nautilus, Nemo, Thunar, Caja, PantheonFiles, Unknown };
std::string_view kind_name(FileManagerKind kind);

enum class ContextItemAction : std::uint8_t { NavigateToTarget, SelectTarget };
std::string_view action_name(ContextItemAction action);

FileManagerKind detect_file_manager(const std::optional<std::string>& executable,
                                    const std::optional<std::string>& application);

std::optional<std::string> dolphin_title_folder(std::string_view title,
                                                const std::vector<std::string>& candidates);

// Starts `program` (looked up on PATH) with stdio on /dev/null and a detached thread that reaps
// it; "{label} failed to start {program}: {error}" when it cannot start.
std::expected<void, DesktopError> spawn_file_manager_command(const std::string& label,
                                                             const std::string& program,
                                                             const std::vector<std::string>& args);

// The program and arguments that show `path` in a file manager of `kind`; none for Unknown. A
// relative path gets "./" in front so that it is never read as an option.
struct FileManagerCommand {
  std::string label, program;
  std::vector<std::string> args;
};
std::optional<FileManagerCommand> file_manager_command(FileManagerKind kind, const std::string& path,
                                                       ContextItemAction action);

// True when the item was handed to the capture's file manager (named by its source application);
// false when the caller is to use its own fallback (not a file-manager capture, an unknown one, or a
// program that cannot start).
std::expected<bool, DesktopError> open_with_file_manager(const ContextCapture& capture,
                                                         const std::string& path, ContextItemAction action);

// Trailing "/" and "\" removed; a lone "/" stays.
std::string normalize_folder_path(std::string_view text);
// "file://" URIs percent-decoded (none for invalid UTF-8); other texts as they are.
std::optional<std::string> folder_from_helper_output(std::string_view output);

struct ActiveFolderContext {
  std::string path;
  std::optional<std::string> source_app;
  FileManagerKind file_manager = FileManagerKind::Unknown;
};

// Runs the folder helper (`program` -c script, or any argv in tests) in a process group of its
// own, polling every 10 ms; at the limit or when `cancelled` is set the whole group is killed.
struct HelperRun {
  std::vector<std::string> argv;
  std::chrono::milliseconds limit{800};
  const std::atomic<bool>* cancelled = nullptr;
};
std::expected<std::string, DesktopError> run_folder_helper(const HelperRun& run);

// The interpreter: PYTHON_BIN when set, not empty and the process is not elevated; else the system's
// /usr/bin/python3 (or /bin/python3), and "python3" from PATH only when neither exists.
std::string helper_python();
// The embedded accessibility walk (prints one folder line, exit 0; or exit 1).
std::string_view folder_helper_script();

// The window in front, as far as it is known.
struct ActiveWindowInfo {
  std::optional<std::string> app_name;
  std::optional<std::string> executable;  // a path
};

struct CaptureToken {
  const std::atomic<bool>* cancelled = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// The folder Dolphin's active window shows (the native lookup over D-Bus, installed by the code
// that drives Dolphin); none installed: it fails.
using DolphinLookup =
    std::function<std::expected<std::string, DesktopError>(std::chrono::milliseconds budget)>;
void set_dolphin_lookup(DolphinLookup lookup);

struct ShellHelperRequest {
  bool allow_atspi = false;
  std::optional<CaptureToken> token;
  std::optional<ActiveWindowInfo> window;
  std::optional<std::string> hint;
};
std::expected<ActiveFolderContext, DesktopError> run_shell_helper(const ShellHelperRequest& request);
// No accessibility helper, no token, no hint; a failure is logged and answers none.
std::optional<ActiveFolderContext> capture_active_folder_context_fast();

}  // namespace vandrelle::desktop::context
