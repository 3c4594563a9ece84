// The captured window's controls: once the page asks for them, the window is found on the
// accessibility bus, its accessibility rectangles are mapped to the screen, and its visible
// accessible objects become rows "control-0", "control-1", … with a path, a rectangle and the key
// that finds them again. The outcome goes into the session's inspection record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"
#include "desktop/window_inspection/capture/coordinate_offset.hpp"

namespace vandrelle::desktop::capture {

inline constexpr std::size_t kControlLimit = 3000;  // objects examined, and rows
inline constexpr std::size_t kControlDepth = 64;

// The rows below `window`: from the application's accessibility cache when it answers and holds the
// window (logs "[CTX-INSPECT] controls platform=linux source=cache candidates=… rows=… limited=…"),
// else from the live walk, one object at a time within 350 ms each (logs "[CTX-INSPECT] controls
// platform=linux candidates=… limited=…"). Either way at most 3000 objects, 3000 rows and 64
// levels, rows numbered in document order. Fails only when the live walk cannot start.
std::expected<std::vector<ContextElement>, DesktopError> collect_control_rows(
    const atspi::ConnectionPtr& bus, const AccessibleRef& application, const AccessibleRef& window,
    CoordinateOffset offset);
// The live walk alone (the route taken when the cache cannot serve).
std::expected<std::vector<ContextElement>, DesktopError> collect_live_control_rows(
    const atspi::ConnectionPtr& bus, const AccessibleRef& window, CoordinateOffset offset);

// The window on the accessibility bus, its offset, then its rows.
std::expected<std::vector<ContextElement>, DesktopError> inspect_context_controls(
    const CapturedWindow& window);

// Replaces the inspection record with this session's capture (its screenshot for the OCR, its
// window) and starts the controls task, which waits until the page asks for the controls. Without a
// capture both halves are unavailable with "No active window was found.". With a capture whose
// pointer context was taken, the control scopes under the pointer are looked for as well.
// With `pixels_pending`, the capture's pixels are still being taken: an OCR request waits for
// `attach_captured_pixels`.
void record_capture_in_inspection_state(const std::string& session_id,
                                        const std::optional<WindowCapture>& capture,
                                        bool pixels_pending = false);
// The pending pixels of the session's window, in its finished capture (none or an image failure:
// no pixels could be taken); nothing for a session recorded since.
void attach_captured_pixels(const std::string& session_id, const std::optional<WindowCapture>& capture);

// Fills the inspection services this module answers for the recorded session's window: focusing a
// control and finding its rectangle again (a scope row checked by the scope worker first), a scope
// row by id, the window's current frame, and the control scopes. The program installs them with
// its own (the on-screen highlight).
void add_capture_inspection_services(InspectionServices& services);

}  // namespace vandrelle::desktop::capture
