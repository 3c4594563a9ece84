// The context session: the file dialog or file manager that the user pointed at with the
// context-search hot key. One process-wide slot holds the current capture (a new capture replaces
// it) together with the handle that can drive its window again, and one pending entry names the
// window that is to show it. Sessions are compared by their id, byte for byte; a body copies the
// capture and releases the lock before slow work.
//
// Driving a dialog, reading the folders open in file managers and handing a path to a file manager
// are `ContextSessionServices`; the file dialog worker installs its requesters there, and without
// them the bodies answer the "unavailable" texts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {

enum class ContextSessionMode : std::uint8_t { search, switch_paths, dialog_search, unsupported };
// The page's form ("dialog_search") and the log form ("DialogSearch").
std::string_view mode_name(ContextSessionMode mode);
std::string_view mode_variant_name(ContextSessionMode mode);

inline constexpr std::string_view kDialogSessionTitle = "Dialog Search";
inline constexpr std::string_view kContextSessionTitle = "Context Search";

struct ContextSession {
  std::string session_id;  // given by the store; empty in a fresh capture
  std::optional<std::string> action_token;
  ContextSessionMode mode = ContextSessionMode::unsupported;
  std::string title;
  std::optional<std::string> scope_path;
  std::vector<std::string> open_paths;
  std::optional<std::string> message;
  std::optional<std::string> source_app;
  bool switch_supported = false;
  bool operator==(const ContextSession&) const = default;
};

// The file-manager window a context came from. The window and tab are accessibility references
// in their key form (bus name, line feed, object path).
struct FileManagerTarget {
  std::string window;
  std::string title;
  std::uint32_t pid = 0;
  std::optional<std::string> tab;
  std::string application_id;  // "nautilus" or "dolphin"
  bool operator==(const FileManagerTarget&) const = default;
};
enum class FileManagerKind : std::uint8_t { nautilus, dolphin, other };

// The handle that drives the captured window again: none, the file dialog worker's capture, or a
// file manager (its window part absent when capturing it failed).
struct FileDialogContextTarget {
  std::uint64_t capture_id = 0;
  bool operator==(const FileDialogContextTarget&) const = default;
};
struct FileManagerContextTarget {
  std::optional<FileManagerTarget> window;
  FileManagerKind kind = FileManagerKind::other;
  bool operator==(const FileManagerContextTarget&) const = default;
};
using ContextTarget = std::variant<std::monostate, FileDialogContextTarget, FileManagerContextTarget>;

struct ContextCapture {
  ContextSession session;
  ContextTarget target;
};

// The record as the page reads it: keys session_id, action_token (left out when absent), mode,
// title, scope_path, open_paths, message, source_app, switch_supported; absent texts are null.
nlohmann::json to_json(const ContextSession& session);
// The same object as compact JSON text with the keys in that order.
std::string write_context_session_json(const ContextSession& session);

// Stores a capture under the next session id ("1", "2", ...), replacing the old one, and records it
// as pending for "contextsearch". A capture that cannot be stored is reported: no pending record is
// written and no session is handed on.
std::expected<ContextSession, DesktopError> store_context_capture(ContextCapture capture);
// Stores a session under the id it carries (in-process callers and tests) with its target and,
// with a label, the pending entry for that window.
void store_context_session(ContextSession session, std::optional<std::string> pending_window_label,
                           ContextTarget target = {});
void clear_context_session(const std::string& session_id);
// Empties both slots (tests).
void reset_context_sessions();

std::expected<ContextSession, DesktopError> get_context_session(const std::string& session_id);
std::expected<std::optional<ContextSession>, DesktopError> take_pending_context_session(
    const std::string& window_label, const std::optional<std::string>& session_id);

// Trailing "/" and "\\" removed; a lone "/" stays, a path of separators only becomes empty.
std::string normalize_context_path(std::string_view path);

struct OpenFolderRead {
  std::vector<std::string> folders;
  std::optional<std::string> message;
};

struct ContextSessionServices {
  // Reads the folders open in file-manager windows.
  std::function<std::expected<OpenFolderRead, DesktopError>()> read_open_folders;
  // Drives the captured dialog (the worker's capture `capture_id`) to a path.
  std::function<std::expected<void, DesktopError>(std::uint64_t capture_id, const std::string& path)>
      navigate_dialog;
  // Hands a path to the session's file manager: true when it took the action.
  std::function<std::expected<bool, DesktopError>(const ContextCapture&, const std::string& path,
                                                  bool reveal)>
      open_with_file_manager;
};
void set_context_session_services(ContextSessionServices services);
ContextSessionServices context_session_services();

inline constexpr auto kOpenFoldersDeadline = std::chrono::seconds(6);
inline constexpr auto kDialogNavigationDeadline = std::chrono::seconds(60);

struct ContextOpenPath {
  std::string path;
  std::string search_pinyin;
  std::string search_pinyin_initials;
};
struct ContextOpenFolders {
  std::string session_id;
  std::vector<ContextOpenPath> rows;
  std::optional<std::string> message;
};
nlohmann::json to_json(const ContextOpenFolders& folders);

// The scope path first (when not blank), then every folder trimmed, blank ones and repeats dropped.
std::vector<std::string> open_folder_rows(std::string_view scope_path,
                                          const std::vector<std::string>& folders);

std::expected<ContextOpenFolders, DesktopError> list_open_folders_for_session(const std::string& session_id,
                                                                              bool refresh);
std::expected<void, DesktopError> switch_session_dialog_path(const std::string& session_id,
                                                             const std::string& path, bool keep_open);
std::expected<void, DesktopError> apply_session_selection(const std::string& session_id,
                                                          const std::string& path, bool confirm,
                                                          bool keep_open);
std::expected<void, DesktopError> navigate_file_dialog(std::uint64_t capture_id, const std::string& path);

enum class ContextItemAction { open, locate };
std::expected<bool, DesktopError> dispatch_context_item_action(const std::string& session_id,
                                                               const std::string& path, bool is_folder,
                                                               ContextItemAction action);

// Waits for a file-manager program started for an item action and reaps it; an end other than a
// clean exit with code 0 leaves one desktop log line. Runs on a thread of its own per program.
void wait_file_manager_command(int child_pid, std::string label, std::string bin);

}  // namespace vandrelle::desktop
