// Giving memory back while the windows are hidden: the main page's checkpoint, the idle epochs
// and counters, and the restart of the process in place as a cold shell that takes the checkpoint
// over through an inherited datagram socket ("VANDRELLE_IDLE_HANDOFF").
//
// The counters are process-wide atomics; the checkpoint store has one mutex. The timers and the
// window work live in the shell; this file holds the parts without a display.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop {

inline constexpr std::string_view kIdleHandoffVariable = "VANDRELLE_IDLE_HANDOFF";
// Set beside the hand-off when the restarting image had launched the backend daemon itself, so the
// cold shell still stops that daemon at exit. Read only together with a valid hand-off.
inline constexpr std::string_view kIdleBackendLaunchedVariable = "VANDRELLE_IDLE_BACKEND_LAUNCHED";
inline constexpr std::size_t kMaxCheckpointViewsBytes = 65'536;
inline constexpr std::size_t kMaxHandoffBytes = 67'584;
// How long a hidden window (or a process without windows) waits before it is released. A test
// build may shorten it with VANDRELLE_TEST_IDLE_DELAY_MS.
std::chrono::milliseconds idle_release_delay();

struct Checkpoint {
  std::string route;
  nlohmann::json views;
  bool operator==(const Checkpoint&) const = default;
};

// {"route": ..., "views": ...} or [route, views]; other keys ignored.
std::expected<Checkpoint, DesktopError> checkpoint_from_json(const nlohmann::json& value);
std::string serialize_checkpoint(const Checkpoint& checkpoint);
// The route is one of the three pages that can restore themselves and the views an object of at
// most 64 KiB in compact form.
bool is_valid_checkpoint(const Checkpoint& checkpoint);

struct IdleState {
  std::atomic<std::uint64_t> main_window_epoch{0};
  std::atomic<std::uint64_t> context_window_epoch{0};
  std::atomic<std::uint64_t> activity_epoch{0};
  std::atomic<std::uint64_t> context_operations_in_flight{0};
  std::mutex checkpoint_mutex;
  std::optional<Checkpoint> checkpoint;
};
IdleState& idle_state();

// Counts a context operation for as long as it lives, on every path out of the command.
class ContextOperationGuard {
 public:
  ContextOperationGuard() { idle_state().context_operations_in_flight.fetch_add(1); }
  ~ContextOperationGuard() { idle_state().context_operations_in_flight.fetch_sub(1); }
  ContextOperationGuard(const ContextOperationGuard&) = delete;
  ContextOperationGuard& operator=(const ContextOperationGuard&) = delete;
};

// The main window's epoch step: odd (answered) when hidden, even when shown.
std::optional<std::uint64_t> advance_main_window_epoch(IdleState& state, bool visible);
// Takes the checkpoint when the epoch is the current odd one; moves the epoch to epoch + 1.
bool accept_main_checkpoint(IdleState& state, std::uint64_t epoch, const Checkpoint& checkpoint);
// Empties and answers the store (the main page's one restore).
std::optional<Checkpoint> take_checkpoint(IdleState& state);
// The route a new main window opens at: the stored checkpoint's, else "/".
std::string main_window_start_route(IdleState& state);

// Whether a page address is the local main page: http, host 127.0.0.1, the given port (80 when
// none is written).
bool is_local_page_url(std::string_view url, std::uint16_t port);
// The path of an http address when it has no query and no fragment.
std::optional<std::string> plain_url_path(std::string_view url);

// Restarts the process image in place with only 0-2 and the hand-off end open. Returns only
// with an error (then nothing changed). `executable`, `args` (program name excluded) as given.
std::string relaunch_as_cold_shell(const std::optional<Checkpoint>& checkpoint, const std::string& executable,
                                   const std::vector<std::string>& args, bool backend_launched_here = false);

// At start: none when there is no usable hand-off (the variable is removed in every case);
// otherwise the handed-off checkpoint or none for "null". Children of the old image are reaped.
struct Handoff {
  std::optional<Checkpoint> checkpoint;
  bool backend_launched_here = false;
};
std::optional<Handoff> consume_idle_handoff();
// consume_idle_handoff, storing what it brings (the checkpoint, and whether the old image had
// launched the backend daemon); true for a cold start.
bool adopt_idle_handoff();

std::vector<int> list_child_processes();

}  // namespace vandrelle::desktop
