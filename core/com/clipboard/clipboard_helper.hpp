// The Wayland clipboard helper: the program started again in a mode of its own inside the user's
// session, owning the Wayland clipboard through the compositor's data-control interface for as
// long as its offer stands. The daemon starts it and reads one status line from it.
//
// Arguments: argv[1] "--vandrelle-clipboard-helper", argv[2] the operation (2 cut, else copy),
// argv[3..] the paths. Status line: "VANDRELLE_CLIPBOARD_READY", or "VANDRELLE_CLIPBOARD_ERROR: "
// and the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/clipboard/clipboard_error.hpp"

namespace vandrelle::com::clipboard {

inline constexpr std::string_view kHelperFlag = "--vandrelle-clipboard-helper";
inline constexpr std::string_view kReadyLine = "VANDRELLE_CLIPBOARD_READY";
inline constexpr std::string_view kErrorPrefix = "VANDRELLE_CLIPBOARD_ERROR:";
inline constexpr auto kHelperWaitLimit = std::chrono::seconds(10);

// The helper's three offers, in offer order.
struct HelperPayload {
  std::string uri_list;    // each URI and CR LF
  std::string gnome;       // "copy"/"cut", then "\n" and each URI; no final line feed
  std::string kde_marker;  // "1" cut, "0" copy
};
HelperPayload helper_payload(const std::vector<std::string>& uris, bool cut);

// "2", "+2", "02" cut; anything else (or nothing) copies.
bool helper_operation_is_cut(std::optional<std::string_view> argument);

struct HelperOutcome {
  enum class Kind { kNotHelper, kDone, kFailed } kind = Kind::kNotHelper;
  std::string error;
};
// The helper mode: first thing in main. Writes its status line on standard output.
HelperOutcome run_clipboard_helper(int argc, char** argv);

// One status line read from the helper: success, or the failure text.
std::expected<void, ClipboardError> parse_helper_status(std::optional<std::string> first_line);

// VANDRELLE_REAL_ENV_<NAME> when set and not empty, else NAME when set and not empty.
std::optional<std::string> real_user_env_var(const std::string& name);
bool is_user_wayland_session();

// Starts the helper (as the real user when root) and waits at most 10 s for its status; a helper
// that misses the limit is killed, so that no late offer replaces the one the caller falls back to.
std::expected<void, ClipboardError> start_clipboard_helper(const std::vector<std::string>& files,
                                                           std::uint32_t operation);

}  // namespace vandrelle::com::clipboard
