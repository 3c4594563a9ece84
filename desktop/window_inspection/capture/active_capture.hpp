// The capture of the window that was active when a context search started: its pixels, where it is,
// its title, process and window id, within the context capture's overall deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/window_inspection/capture/screenshot_tool.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

// What a capture delivered. A failure text in `image` means the window is known but its pixels
// could not be taken (the atspi-screenshot and x11 routes).
struct WindowCapture {
  std::expected<RgbaImage, DesktopError> image = desktop_failure(DesktopError::Kind::failed, std::string());
  ScreenRect image_bounds;  // the desktop rectangle the image shows
  std::string title;
  std::optional<std::string> window_id;
  std::uint64_t pid = 0;
  ScreenRect bounds;
  bool client_area = true;                // bounds is the client area (else the frame)
  std::optional<PointerContext> pointer;  // attached by the caller, never by the capture
  std::string backend;                    // the name the log lines use: "x11", "kwin-wayland", …
};

// The window a capture showed, as the later steps find it again.
CapturedWindow window_identity_of(const WindowCapture& capture);

// Told the window a capture found as soon as it is known: on X11 and for a window found on the
// accessibility bus before its pixels are taken (which take the longest), else with the finished
// capture. Called at most once, on the capturing thread; not called when no window is found.
using WindowFound = std::function<void(const CapturedWindow&)>;

// The X server's active window with the screenshot tool's pixels. Nothing when cancelled, past the
// deadline, without an active window, or when the window is rejected (pid 0, below 2 × 2).
std::optional<WindowCapture> capture_x11_active_window(Deadline deadline, const std::atomic<bool>* cancel,
                                                       const ScreenshotLoader& loader = {},
                                                       const WindowFound& found = {});

// The active window as the accessibility bus sees it (used on Wayland without a pointer context).
// The accessibility engine installs it; until then the lookup fails with a text.
using ActiveWindowLookup = std::function<std::expected<CapturedWindow, DesktopError>()>;
void set_active_window_lookup(ActiveWindowLookup lookup);

// The whole capture: on Wayland KWin's screenshot interface, the GNOME bridge, then the window from
// the pointer context or the accessibility bus with the portal's or a screenshot tool's pixels; the
// X server's active window on X11 and as the last resort. Nothing when cancelled, past the deadline
// at the final checks, or when no back end found a window. Blocking; a cancellation is seen within
// 50 ms.
std::optional<WindowCapture> capture_active_window(const std::atomic<bool>* cancel, CaptureDeadline deadline,
                                                   const std::optional<PointerContext>& pointer,
                                                   const WindowFound& found = {});

}  // namespace vandrelle::desktop::capture
