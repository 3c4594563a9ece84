/*
 * Runs one capture from pointer snapshot to finished window, and stores the outcomes of later
 * inspection steps for a session. The snapshot is taken first, because it both guides the window
 * search and corrects the result. `reconcile_capture` is applied to the early announcement and
 * again to the final capture, so both are corrected by the same rules.
 */
#include "desktop/window_inspection/capture/background_capture.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/capture/pointer_context.hpp"

namespace vandrelle::desktop::capture {

bool titles_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  // "Report" matches "Report - Editor" but not "Reports", whose rest lacks a separator. An empty
  // title matches only another empty one, through the equality test above.
  if (shorter.empty() || !longer.starts_with(shorter)) return false;
  const std::string_view rest = longer.substr(shorter.size());
  return rest.starts_with(" \u2014 ") || rest.starts_with(" \u2013 ") || rest.starts_with(" - ");
}

void reconcile_capture(WindowCapture& capture, const PointerContext& pointer) {
  if (pointer.pid != capture.pid) return;
  bool same = false;
  // When both sides have an id, the ids alone decide. Titles and sizes count only when one is
  // missing.
  if (pointer.window_id && capture.window_id) {
    same = *pointer.window_id == *capture.window_id;
  } else {
    // Equal titles suffice. A title that only matches by prefix also needs a size within 2 pixels
    // each way; the 64-bit subtraction cannot overflow.
    same = pointer.title == capture.title ||
           (titles_match(capture.title, pointer.title) && pointer.bounds &&
            std::abs(std::int64_t{pointer.bounds->width} - capture.bounds.width) <= 2 &&
            std::abs(std::int64_t{pointer.bounds->height} - capture.bounds.height) <= 2);
  }
  if (!same) return;
  if (pointer.window_id) capture.window_id = pointer.window_id;
  // A size that is merely close passes as the same window, but its position is not taken over.
  if (pointer.bounds && pointer.bounds->width == capture.bounds.width &&
      pointer.bounds->height == capture.bounds.height) {
    capture.bounds.x = pointer.bounds->x;
    capture.bounds.y = pointer.bounds->y;
  }
}

std::optional<WindowCapture> capture_context_in_background(CaptureDeadline deadline,
                                                           const std::atomic<bool>* cancel,
                                                           const WindowKnown& known) {
  const auto started = std::chrono::steady_clock::now();
  const auto pointer = capture_pointer_context();
  WindowFound found;
  if (known)
    found = [&](const CapturedWindow& window) {
      // The callback refers to locals of this function, which is sound because it is used only
      // during the `capture_active_window` call below.
      WindowCapture early;
      early.title = window.title;
      early.window_id = window.window_id;
      early.pid = window.pid;
      early.bounds = window.bounds;
      early.client_area = window.client_area;
      if (pointer) reconcile_capture(early, *pointer);
      early.pointer = pointer;
      known(early);
    };
  auto capture = capture_active_window(cancel, deadline, pointer, found);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  desktop_log(fmt::format("[CTX-INSPECT] background capture elapsed_ms={} available={}", elapsed,
                          capture.has_value() ? "true" : "false"));
  if (!capture) return std::nullopt;
  // The early copy was corrected separately, so the finished capture needs its own pass.
  if (pointer) reconcile_capture(*capture, *pointer);
  capture->pointer = pointer;
  return capture;
}

// Stores an empty control list together with the message; the ready variant stores the list and no
// message.
void publish_controls_failed(const std::string& session_id, std::string message) {
  store_controls_result(session_id, InspectionStatus::failed, {}, std::move(message));
}

void publish_controls_ready(const std::string& session_id, std::vector<ContextElement> controls) {
  store_controls_result(session_id, InspectionStatus::ready, std::move(controls), std::nullopt);
}

// The error takes the place of an OCR result, with the cause appended to a fixed prefix.
void publish_ocr_start_failed(const std::string& session_id, std::string_view error) {
  store_ocr_result(session_id, desktop_failure(DesktopError::Kind::process,
                                               fmt::format("Failed to start OCR: {}", error)));
}

}  // namespace vandrelle::desktop::capture
