/*
 * Two threads meet here under one mutex: the capturing side stores its results and wakes the
 * waiters, the other side waits, reads and publishes. Whichever of tell_finished and publish takes
 * the lock second sees what the first left, so the pixels of a known window are either recorded
 * with the session or attached to it later.
 */
#include "desktop/context_chain/window_handoff.hpp"

#include <fmt/format.h>

#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/capture/controls.hpp"

namespace vandrelle::desktop::context_chain {

void WindowHandoff::tell_known(const capture::WindowCapture& early) {
  {
    std::lock_guard hold(mu_);
    if (known_set_) return;
    known_set_ = true;
    known_ = early;
    known_at_ = Clock::now() - started_;
  }
  changed_.notify_all();
}

void WindowHandoff::tell_finished(std::optional<capture::WindowCapture> window) {
  {
    std::lock_guard hold(mu_);
    finished_at_ = Clock::now() - started_;
    // Without this a capture that never told an early window would leave wait_known blocked for
    // good.
    if (!known_set_) {
      known_set_ = true;
      known_ = window;
      known_at_ = *finished_at_;
    }
    if (session_id_) {
      capture::attach_captured_pixels(*session_id_, window);
      desktop_log(fmt::format("[CTX-CAPTURE] window pixels after the session window_ms={:.1f}",
                              std::chrono::duration<double, std::milli>(*finished_at_).count()));
    }
    // Moved last, since the steps above still read the window. An empty window still fills the
    // outer optional, so "finished with none" differs from "not finished".
    finished_ = std::move(window);
  }
  changed_.notify_all();
}

std::optional<capture::WindowCapture> WindowHandoff::wait_known() {
  std::unique_lock hold(mu_);
  changed_.wait(hold, [&] { return known_set_; });
  return known_;
}

void WindowHandoff::wait_finished() {
  std::unique_lock hold(mu_);
  changed_.wait(hold, [&] { return finished_.has_value(); });
}

WindowHandoff::Clock::duration WindowHandoff::known_at() {
  std::lock_guard hold(mu_);
  return known_at_;
}

std::optional<std::pair<std::optional<capture::WindowCapture>, WindowHandoff::Clock::duration>>
WindowHandoff::finished() {
  std::lock_guard hold(mu_);
  if (!finished_) return std::nullopt;
  return std::pair{*finished_, *finished_at_};
}

void WindowHandoff::publish(const std::string& session_id,
                            const std::optional<capture::WindowCapture>& known) {
  std::lock_guard hold(mu_);
  if (finished_) {
    capture::record_capture_in_inspection_state(session_id, *finished_);
    return;
  }
  capture::record_capture_in_inspection_state(session_id, known, /*pixels_pending=*/known.has_value());
  // With no known window nothing is pending, and tell_finished attaches nothing later.
  if (known) session_id_ = session_id;
}

}  // namespace vandrelle::desktop::context_chain
