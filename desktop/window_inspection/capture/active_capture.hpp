// The capture of the window that was active when a context search started: its pixels, where it is,
// its title, process and window id, within the context capture's overall deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "desktop/highlight_geometry.hpp"
#include "desktop/window_inspection/capture/screenshot_tool.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::capture {

// What a capture delivered. A failure text in `image` means the window is known but its pixels
// could not be taken (the atspi-screenshot and x11 routes).
struct WindowCapture {
  std::expected<RgbaImage, std::string> image = std::unexpected(std::string());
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

// The X server's active window with the screenshot tool's pixels. Nothing when cancelled, past the
// deadline, without an active window, or when the window is rejected (pid 0, below 2 × 2).
std::optional<WindowCapture> capture_x11_active_window(Deadline deadline, const std::atomic<bool>* cancel,
                                                       const ScreenshotLoader& loader = {});

}  // namespace vandrelle::desktop::capture
