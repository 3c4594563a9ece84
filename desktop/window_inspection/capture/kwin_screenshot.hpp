// The active window's pixels and identity from KWin's screenshot interface (version 4 or later):
// the pixels come through a socket pair, every number KWin reports is checked, and the window's
// process, caption and geometry are read from KWin's window information. Blocking.
#pragma once

#include <expected>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"

namespace vandrelle::desktop::capture {

std::expected<WindowCapture, DesktopError> capture_kwin_active_window(CaptureDeadline deadline);

// Premultiplied RGBA (KWin's format 18) back to straight alpha, in place.
void unpremultiply_rgba(std::vector<std::uint8_t>& rgba);

}  // namespace vandrelle::desktop::capture
