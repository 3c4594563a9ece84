// The capture thread's body of a context-search press: the pointer snapshot and the active window,
// reconciled so that the capture names the window the pointer snapshot saw, and the operations
// through which the later inspection steps publish their outcome for a session.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"

namespace vandrelle::desktop::capture {

// Equal, or the shorter (not empty) begins the longer and the rest starts with " — ", " – " or " - ".
bool titles_match(std::string_view a, std::string_view b);

// When the snapshot shows the same window of the same process, the capture takes the snapshot's
// window id and, for an exactly equal size, its position.
void reconcile_capture(WindowCapture& capture, const PointerContext& pointer);

// The window as a capture knows it before its pixels are taken: all but the image (a failure
// without text until then), with the pointer snapshot attached and reconciled.
using WindowKnown = std::function<void(const WindowCapture&)>;

// Pointer snapshot, then the active window; logs "[CTX-INSPECT] background capture elapsed_ms=…
// available=…". The capture carries the snapshot in its pointer field. `known` hears of the
// window as soon as `capture_active_window` tells it (see `WindowFound`), on this thread.
std::optional<WindowCapture> capture_context_in_background(CaptureDeadline deadline,
                                                           const std::atomic<bool>* cancel,
                                                           const WindowKnown& known = {});

// Each changes the record of `session_id` only, and wakes every waiter in any case.
void publish_controls_failed(const std::string& session_id, std::string message);
void publish_controls_ready(const std::string& session_id, std::vector<ContextElement> controls);
void publish_ocr_start_failed(const std::string& session_id, std::string_view error);

}  // namespace vandrelle::desktop::capture
