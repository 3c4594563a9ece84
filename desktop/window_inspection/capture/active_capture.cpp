#include "desktop/window_inspection/capture/active_capture.hpp"

#include <fmt/format.h>

#include "desktop/desktop_log.hpp"
#include "desktop/window_inspection/capture/capture_replies.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"

namespace vandrelle::desktop::capture {

namespace {

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }
bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

}  // namespace

CapturedWindow window_identity_of(const WindowCapture& capture) {
  return CapturedWindow{capture.title, capture.window_id, capture.pid, capture.bounds, capture.client_area};
}

std::optional<WindowCapture> capture_x11_active_window(Deadline deadline, const std::atomic<bool>* cancel,
                                                       const ScreenshotLoader& loader) {
  if (cancelled(cancel)) return std::nullopt;
  if (past(deadline)) {
    desktop_log(
        fmt::format("[CTX-INSPECT] capture platform=linux deadline error={}", kCaptureDeadlinePassed));
    return std::nullopt;
  }
  const auto window = query_x11_active_window();
  if (!window) return std::nullopt;
  const ScreenRect bounds{round_to_i32(window->x), round_to_i32(window->y), round_to_i32(window->width),
                          round_to_i32(window->height)};
  if (window->pid == 0 || bounds.width < 2 || bounds.height < 2) {
    desktop_log(
        fmt::format("[CTX-INSPECT] capture platform=linux backend=x11 rejected pid={} title={} bounds={}",
                    window->pid, debug_title(window->title), debug_form(bounds)));
    return std::nullopt;
  }
  auto shot = capture_with_screenshot_tool(bounds, deadline, cancel, loader);
  if (cancelled(cancel) || past(deadline)) return std::nullopt;
  WindowCapture out;
  if (shot) {
    out.image = std::move(shot->image);
    out.image_bounds = shot->image_bounds;
  } else {
    out.image = std::unexpected(shot.error());
  }
  out.title = window->title;
  out.window_id = window->window_id;
  out.pid = window->pid;
  out.bounds = bounds;
  out.client_area = true;
  out.backend = "x11";
  return out;
}

}  // namespace vandrelle::desktop::capture
