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

namespace vandrelle::desktop::capture {

inline constexpr const char* kCaptureDeadlineText =
    "The Linux window capture exceeded its 20 second deadline.";

// What one back end delivered. A failure text in `image` means the window is known but its pixels
// could not be taken.
struct ActiveWindowCapture {
  std::expected<RgbaImage, std::string> image = std::unexpected(std::string());
  ScreenRect image_bounds;
  std::string title;
  std::optional<std::string> window_id;
  std::uint64_t pid = 0;
  ScreenRect bounds;
  bool client_area = true;
  std::string backend;  // the name the log lines use: "x11", "kwin-wayland", …
};

// The X server's active window with the screenshot tool's pixels. Nothing when cancelled, past the
// deadline, without an active window, or when the window is rejected (pid 0, below 2 × 2).
std::optional<ActiveWindowCapture> capture_x11_active_window(Deadline deadline,
                                                             const std::atomic<bool>* cancel,
                                                             const ScreenshotLoader& loader = {});

}  // namespace vandrelle::desktop::capture
