// One active-window screenshot through the desktop's screenshot portal (version 3 or later, with
// the active-window target): no full-screen grab and no window picker. The portal's file is read,
// fitted to the window and deleted.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/window_inspection/capture/screenshot_tool.hpp"

namespace vandrelle::desktop::capture {

// `budget` is the time left of the whole capture; the answer is awaited for at most the smaller of
// it and 10 s, and an unanswered request is closed.
std::expected<ScreenshotCapture, DesktopError> capture_via_screenshot_portal(const ScreenRect& window,
                                                                             std::chrono::nanoseconds budget);

}  // namespace vandrelle::desktop::capture
