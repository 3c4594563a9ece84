// The daemon's own global hot keys, for the case where neither the desktop program nor a native
// helper owns them: "default_page" and "current_path" rows are grabbed on the X server and a press
// opens the row's target in the logged-in user's session. The status record of this registration
// is answered by GET "/api/hotkeys/status".
//
// Thread-safe. The start and the disable run once from the daemon's start-up; the listener runs on
// a thread of its own; the route reads a snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/com/hotkey/hotkey_error.hpp"
#include "core/http/router.hpp"
#include "core/platform/real_user.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::com::hotkey {

struct StatusItem {
  std::string name, hot_key, param, normalized, status, message;
};

struct HotkeyStatus {
  bool started = false;
  std::string provider = "builtin";
  std::string runtime_dir;
  std::uint64_t registered_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<StatusItem> items;
};

// Pieces trimmed, empty ones dropped, ASCII lower-cased, "win"/"cmd"/"meta"/"windows"/"command"
// read as "super" and "option" as "alt", joined with "+".
std::string normalize_hotkey(std::string_view text);

// A normalized text as a chord id: modifiers ctrl/control, alt, shift, super and one key a-z or
// "`"; the text of the refusal otherwise.
std::expected<std::uint32_t, HotkeyError> parse_normalized_hotkey(std::string_view normalized);

// What the start needs around it; the daemon fills it with the real facility and openers.
struct BuiltinHotkeyEnv {
  std::function<std::optional<std::vector<settings::HotKeyItem>>()> rows;
  // Registers one chord id with the X server; the facility's error text on refusal. Null when
  // the facility cannot be made ("Failed to init hotkey manager: {}" then carries `init_error`).
  std::function<std::expected<void, HotkeyError>(std::uint32_t id)> register_id;
  std::string init_error;
  // Called for every press of a registered chord (on the facility's event thread).
  std::function<void(std::string target)> on_target;
  std::function<void(std::string line)> error_line;
};

void start_builtin_hotkeys(BuiltinHotkeyEnv env);
// With the X server, the settings record and the user's openers; a root daemon first prepares its
// environment for the login user's X session (below).
void start_builtin_hotkeys();

// A root daemon reaches the X server of the person at the desktop only with that user's
// credentials: sets USER and LOGNAME to the user's name and HOME to the user's home where they are
// not set, XAUTHORITY to the home's ".Xauthority" (a regular file) where it is not set, and, where
// XDG_RUNTIME_DIR is not set, the runtime folder `runtime_root`/uid (a folder) with its session bus
// (DBUS_SESSION_BUS_ADDRESS, replaced, when "bus" is there). DISPLAY stays as it is. Changes the
// process environment: called before other threads read it.
void prepare_user_session_environment(const platform::RealUser& user,
                                      const std::filesystem::path& runtime_root = "/run/user");
// The same for the login user behind the elevation, when the daemon is root and the user is known;
// nothing otherwise. Once per process is enough; a later call finds everything set.
void prepare_hotkey_session_environment();
void disable_builtin_hotkeys(const std::vector<settings::HotKeyItem>& rows);
void disable_builtin_hotkeys();
HotkeyStatus hotkey_status(const std::vector<settings::HotKeyItem>& rows);
std::string write_status_json(const HotkeyStatus& status);

// The target of a pressed chord id, when one is registered.
std::optional<std::string> builtin_target(std::uint32_t id);

// Opens a URL or path for the logged-in user: "gio open", else "xdg-open", as that user (groups,
// gid, uid) with the user's session variables when the daemon is root; a root daemon that cannot
// resolve its user opens nothing.
std::expected<void, HotkeyError> open_in_user_session(const std::string& target);

http::Handler hotkey_status_handler();

// Tests: back to the state at process start.
void reset_builtin_hotkeys_for_tests();

}  // namespace vandrelle::com::hotkey
