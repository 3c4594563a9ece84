// The hot-key rows of the settings, their shortcut parser and text forms, the process-wide
// registration state of the desktop program, and the status record the settings page reads.
//
// Everything here is plain data and pure functions over it, plus one registration state object that
// the registration thread, the Wayland routes, the press dispatch and the status share; each of its
// members has its own lock (see `HotkeyRegistrationState`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.hpp"

namespace vandrelle::desktop::hotkeys {

using settings::HotKeyItem;

inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0008;
inline constexpr std::uint32_t kModShift = 0x0200;
inline constexpr std::uint32_t kModSuper = 0x2000;

// Key numbers: the place of the key's code name in the list of writing-system keys.
inline constexpr std::uint8_t kKeyBackquote = 0;
inline constexpr std::uint8_t kKeyA = 19;  // "KeyA" .. "KeyZ" are 19 .. 44

struct ParsedHotKey {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;
  std::uint32_t id = 0;  // modifiers << 16 | key; equal ids mean the same shortcut

  bool operator==(const ParsedHotKey&) const = default;
};

// None when the text is not a shortcut this program can take (see the .cpp for the rules).
std::optional<ParsedHotKey> parse_hotkey(std::string_view text);
// "shift+control+alt+super+KeyF" with only the modifiers that are set.
std::string shortcut_text(const ParsedHotKey& hotkey);
// "KeyA".."KeyZ", "Backquote".
std::string key_code_name(std::uint8_t key);
// Pieces trimmed, empty ones dropped, ASCII lower-cased, joined with "+".
std::string normalize_hotkey_text(std::string_view text);
// The decimal id: the shortcut's identifier on Wayland.
std::string wayland_shortcut_id(const ParsedHotKey& hotkey);

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();
bool is_wayland_session(const EnvLookup& env);

// One shortcut handed to the X11 registration thread or the Wayland task.
struct RegisteredHotKey {
  std::string hot_key;  // as configured
  ParsedHotKey shortcut;
};

// The rows that parse, in row order, without later duplicates; `log` gets the skip lines.
std::vector<RegisteredHotKey> build_registration_list(const std::vector<HotKeyItem>& rows,
                                                      const std::function<void(std::string)>& log);

// "{name}_{hot_key}".
std::string press_key_of(const HotKeyItem& row);

// The process-wide registration state. One object per process (`registration_state()`); tests make
// their own. The status reads `bound_ids` and, inside its lock, `message`; every writer takes only one.
struct HotkeyRegistrationState {
  std::atomic<bool> started{false};

  std::mutex bound_mutex;
  std::set<std::uint32_t> bound_ids;  // guarded by bound_mutex

  std::mutex message_mutex;
  std::optional<std::string> message;  // guarded by message_mutex

  std::mutex press_mutex;
  std::optional<std::string> last_press;  // guarded by press_mutex

  // Rows the facility refused in every attempt, by id, with its last error: the status shows them
  // "failed" instead of "pending".
  std::mutex failure_mutex;
  std::vector<std::pair<std::uint32_t, std::string>> permanent_failures;  // guarded by failure_mutex

  std::optional<std::string> last_press_copy();
  void set_last_press(std::optional<std::string> key);
  void set_permanent_failure(std::uint32_t id, std::string error);
  void clear_permanent_failure(std::uint32_t id);
  std::optional<std::string> permanent_failure(std::uint32_t id);
};
HotkeyRegistrationState& registration_state();

// Clears the last press when it is a context_search row's press key.
void forget_context_search_press(HotkeyRegistrationState& state);

inline constexpr std::string_view kNotBoundMessage =
    "The desktop did not bind this shortcut. Check desktop shortcut permissions/settings.";

// The bind report of the Wayland routes: replaces the message (or clears it) and then the bound set.
void record_wayland_bindings(HotkeyRegistrationState& state, const std::set<std::uint32_t>& expected_ids,
                             std::size_t expected_count, const std::vector<std::string>& bound_identifiers);

// A Wayland activation turned back into a shortcut: the first entry whose decimal id equals `identifier`.
std::optional<RegisteredHotKey> match_wayland_activation(const std::vector<RegisteredHotKey>& entries,
                                                         std::string_view identifier);

struct HotkeyStatusItem {
  std::string name;
  std::string hot_key;
  std::string param;
  std::string normalized;
  std::string status;
  std::string message;
};

struct HotkeyStatus {
  bool started = false;
  std::string provider;
  std::string runtime_dir;
  std::uint64_t registered_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<HotkeyStatusItem> items;
};

// What the status needs to know beyond the rows.
struct StatusInputs {
  bool wayland = false;
  // X11: whether the global-shortcut facility holds the shortcut.
  std::function<bool(const ParsedHotKey&)> x11_registered;
  std::string runtime_dir;
};

HotkeyStatus build_hotkey_status(const std::vector<HotKeyItem>& rows, HotkeyRegistrationState& state,
                                 const StatusInputs& inputs);
// Compact JSON, members in the record's order.
std::string write_hotkey_status(const HotkeyStatus& status);

// Where the command "get_hotkey_status" gets its answer: the running shell installs the source
// (the rows, the registration state and the X11 grabs); none before that.
void set_hotkey_status_source(std::function<std::string()> source);
std::optional<std::string> hotkey_status_from_source();

// The texts of the status rows.
namespace msg {
inline constexpr std::string_view kParseFailed = "Failed to parse hotkey.";
inline constexpr std::string_view kUnsupported = "Unsupported hotkey action '{}'.";
inline constexpr std::string_view kDuplicate =
    "Duplicate hotkey; only the first matching row can be registered.";
inline constexpr std::string_view kNotInitialized = "Hotkeys have not been initialized yet.";
inline constexpr std::string_view kWaitingWayland = "Waiting for desktop global-shortcut authorization.";
inline constexpr std::string_view kStillStarting =
    "Hotkey registration is still starting; restart Vandrelle if it stays pending.";
}  // namespace msg

}  // namespace vandrelle::desktop::hotkeys
