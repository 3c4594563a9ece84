// The context session: the file dialog or file manager that the user pointed at with the
// context-search hot key. One process-wide slot holds the current session (a new capture replaces
// it) and one pending entry names the window that is to show it. Sessions are compared by their id,
// byte for byte; a body copies the session and releases the lock before slow work.
//
// Driving a dialog, reading the folders open in file managers and handing a path to a file manager
// are `ContextSessionServices` that the capture code installs; without them the bodies answer the
// "unavailable" texts below.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandrelle::desktop {

enum class ContextSessionMode { search, switch_paths, dialog_search, unsupported };
std::string_view mode_name(ContextSessionMode mode);

struct ContextSession {
  std::string session_id;
  ContextSessionMode mode = ContextSessionMode::unsupported;
  std::string title;
  std::string scope_path;
  std::vector<std::string> open_paths;
  // The captured file dialog (an id its driver understands), when there is one.
  std::optional<std::string> dialog_target;
  // The captured file manager ("nautilus", "dolphin", ...), when the session came from one.
  std::optional<std::string> file_manager;
};

// Keys: session_id, mode, title, scope_path, open_paths, has_dialog_target, file_manager.
nlohmann::json to_json(const ContextSession& session);

// Stores a new session (replacing the old one) and, with a label, the pending entry for that window.
void store_context_session(ContextSession session, std::optional<std::string> pending_window_label);
void clear_context_session(const std::string& session_id);
// Empties both slots (tests).
void reset_context_sessions();

std::expected<ContextSession, std::string> get_context_session(const std::string& session_id);
std::expected<std::optional<ContextSession>, std::string> take_pending_context_session(
    const std::string& window_label, const std::optional<std::string>& session_id);

struct OpenFolderRead {
  std::vector<std::string> folders;
  std::optional<std::string> message;
};

struct ContextSessionServices {
  // Reads the folders open in file-manager windows.
  std::function<std::expected<OpenFolderRead, std::string>()> read_open_folders;
  // Drives the captured dialog to a path.
  std::function<std::expected<void, std::string>(const std::string& dialog_target, const std::string& path)>
      navigate_dialog;
  // Hands a path to the session's file manager: true when it took the action.
  std::function<std::expected<bool, std::string>(const ContextSession&, const std::string& path, bool reveal)>
      open_with_file_manager;
};
void set_context_session_services(ContextSessionServices services);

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

std::expected<ContextOpenFolders, std::string> list_open_folders_for_session(const std::string& session_id,
                                                                             bool refresh);
std::expected<void, std::string> switch_session_dialog_path(const std::string& session_id,
                                                            const std::string& path, bool keep_open);
std::expected<void, std::string> apply_session_selection(const std::string& session_id,
                                                         const std::string& path, bool confirm,
                                                         bool keep_open);
std::expected<void, std::string> navigate_dialog_target(const std::string& dialog_target,
                                                        const std::string& path);

enum class ContextItemAction { open, locate };
std::expected<bool, std::string> dispatch_context_item_action(const std::string& session_id,
                                                              const std::string& path, bool is_folder,
                                                              ContextItemAction action);

// Waits for a file-manager program started for an item action and reaps it; an end other than a
// clean exit with code 0 leaves one desktop log line. Runs on a thread of its own per program.
void wait_file_manager_command(int child_pid, std::string label, std::string bin);

}  // namespace vandrelle::desktop
