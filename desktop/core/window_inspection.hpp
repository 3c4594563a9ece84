// The inspection of the window that a context session points at: its controls and the text
// recognised in the screenshot taken with the capture. One process-wide record behind a mutex and
// a condition variable; every status change wakes all waiters. The capture stores a new record
// (`begin_window_inspection`), which replaces the one of an earlier session; commands name their
// session and are refused for another one.
//
// The parts that talk to the accessibility bus or the screen (focusing a control, a control's
// current rectangle, the target window's current bounds, the control scopes, drawing a frame) are
// `InspectionServices` that the capture and accessibility code install; without them the calls
// answer the texts below.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"

namespace vandrelle::desktop {

enum class InspectionStatus { deferred, pending, ready, unavailable, failed };
enum class InspectionKind { controls, ocr };

std::string_view status_name(InspectionStatus status);
std::string_view kind_name(InspectionKind kind);
std::optional<InspectionKind> inspection_kind_from(std::string_view text);

struct ContextElement {
  std::string id;
  std::string name;
  std::string role;
  std::string description;
  std::string path;
  std::string search_pinyin;
  std::string search_pinyin_initials;
  // The object's accessibility reference: bus name, line feed, object path. Never sent to the page.
  std::optional<std::string> accessible_key;
  std::optional<ScreenRect> bounds;  // none: not on screen when inspected
  bool focusable = false;
};

struct ContextText {
  std::string id;
  std::string text;
  std::string search_pinyin;
  std::string search_pinyin_initials;
  float confidence = 0;
  std::array<float, 8> points{};  // four corners x, y in screen pixels
  ScreenRect bounds;
  bool operator==(const ContextText&) const = default;
};

struct ContextInspection {
  InspectionKind kind = InspectionKind::controls;
  InspectionStatus status = InspectionStatus::deferred;
  std::vector<ContextElement> controls;  // kind controls
  std::vector<ContextText> texts;        // kind ocr
  std::optional<std::string> message;
};

nlohmann::json to_json(const ContextElement& element);
nlohmann::json to_json(const ContextText& text);
// Keys in the order kind, status, rows, message.
nlohmann::json to_json(const ContextInspection& inspection);

// The screenshot taken with the capture, given to the OCR thread.
struct OcrSnapshot {
  std::vector<std::uint8_t> rgb;  // width * height * 3
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
  std::string session_id;
};

// What a capture hands in for its session.
struct CapturedInspection {
  std::string session_id;
  std::vector<ContextElement> controls;
  InspectionStatus controls_status = InspectionStatus::deferred;
  std::optional<std::string> controls_message;
  std::optional<OcrSnapshot> snapshot;
  std::optional<ScreenRect> window_bounds;  // the target window when captured
  // The snapshot is still being taken: it comes through `attach_inspection_snapshot`, and an OCR
  // request made meanwhile waits for it within its own limit.
  bool snapshot_pending = false;
};

// Replaces the process-wide inspection (a new capture).
void begin_window_inspection(CapturedInspection captured);
// Hands in the pending snapshot of `session_id` (none: its pixels could not be taken); nothing for
// another session or one whose snapshot is not pending. Wakes every waiter.
void attach_inspection_snapshot(const std::string& session_id, std::optional<OcrSnapshot> snapshot);
// Blocks while the controls of `session_id` wait to be asked for (deferred); true once they were
// asked for (pending), false when the session was replaced or its controls settled otherwise.
bool wait_for_controls_request(const std::string& session_id);
// Forgets it (tests, and the end of a session).
void clear_window_inspection();
// The target window's bounds as captured for `session_id`; none for another session or none kept.
std::optional<ScreenRect> captured_window_bounds(const std::string& session_id);

// Writes the OCR result of `session_id`; nothing when the inspection belongs to another session or
// there is none. Wakes every waiter in every case.
void store_ocr_result(const std::string& session_id,
                      std::expected<std::vector<ContextText>, DesktopError> result);
// The same for the controls (the accessibility code).
void store_controls_result(const std::string& session_id, InspectionStatus status,
                           std::vector<ContextElement> controls, std::optional<std::string> message);

// How the OCR of a snapshot is started: by default a detached thread "context-ocr-snapshot"
// running `ocr_context_snapshot`. Answers an error text when it could not be started.
using OcrStarter = std::function<std::expected<void, DesktopError>(OcrSnapshot)>;

struct InspectionServices {
  OcrStarter start_ocr;  // empty: the default thread
  // Gives the control the keyboard focus in the target window; a scope row is first checked to be
  // the object it was read from. Answers the failure text for the page.
  std::function<std::expected<void, DesktopError>(const std::string& session_id, const ContextElement&)>
      focus_element;
  // The control's screen rectangle now, found again on the accessibility bus (a scope row after the
  // same check), or why it cannot be: gone, renamed, left the window. Without it the rectangle of
  // the inspection is used.
  std::function<std::expected<ScreenRect, DesktopError>(const std::string& session_id, const ContextElement&)>
      element_bounds;
  // A row of the session's control scopes by id (none: the scopes do not hold it), for the ids that
  // are not among the inspected controls.
  std::function<std::optional<ContextElement>(const std::string& session_id, const std::string& item_id)>
      find_scope_element;
  // The target window's current bounds (none: unknown).
  std::function<std::optional<ScreenRect>(const std::string& session_id)> target_window_bounds;
  // The control scopes of a session (the accessibility code).
  std::function<std::expected<nlohmann::json, DesktopError>(const std::string& session_id,
                                                            const std::optional<std::string>& scope_id)>
      control_scope_rows;
  // Draws the frame (the shell installs the on-screen highlight).
  std::function<std::expected<void, DesktopError>(const ScreenRect&)> draw_highlight;
};
// Runs `fn` while holding the inspection's lock, when the current inspection belongs to
// `session_id`; "Window inspection expired" otherwise. `fn` must not wait on the bus.
std::expected<void, DesktopError> with_current_inspection(const std::string& session_id,
                                                          const std::function<void()>& fn);

// Replaces the services (set once at start; tests set their own).
void set_inspection_services(InspectionServices services);

inline constexpr auto kInspectionWaitLimit = std::chrono::seconds(30);

// Waits for the stage `kind` of the session's inspection, starting the OCR (or the deferred control
// inspection) on first demand, for at most `limit`.
std::expected<ContextInspection, DesktopError> wait_context_inspection(
    const std::string& session_id, InspectionKind kind,
    std::chrono::milliseconds limit = kInspectionWaitLimit);

std::expected<void, DesktopError> focus_inspected_element(const std::string& session_id,
                                                          const std::string& item_id);
std::expected<void, DesktopError> highlight_inspected_element(const std::string& session_id,
                                                              const std::string& item_id, bool activate);
std::expected<void, DesktopError> highlight_inspected_ocr_region(const std::string& session_id,
                                                                 const std::string& item_id, bool activate);
std::expected<nlohmann::json, DesktopError> get_control_scope_rows(
    const std::string& session_id, const std::optional<std::string>& scope_id);

}  // namespace vandrelle::desktop
