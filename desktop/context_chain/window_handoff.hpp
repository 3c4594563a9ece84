// What a key press's window capture hands over from its own thread: the window as soon as it is
// known (before its pixels, which a screenshot program takes and which take the longest), then the
// finished capture with the pixels. The pixels go to the session published meanwhile, if there is
// one, through the inspection's pending snapshot.
//
// Shared by the capture and the window capture's thread, which may outlive the capture (it ends by
// the capture's deadline); every member may be called from either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/window_inspection/capture/active_capture.hpp"

namespace vandrelle::desktop::context_chain {

class WindowHandoff {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WindowHandoff(Clock::time_point started) : started_(started) {}

  // The window as known before its pixels; only the first telling counts.
  void tell_known(const capture::WindowCapture& early);
  // The finished capture (none: no window was found); it tells the window as known too when that
  // was not told before. Pixels of a session published before go to its inspection.
  void tell_finished(std::optional<capture::WindowCapture> window);

  // Blocks until the window is known: the window, or none when the capture ended without one.
  std::optional<capture::WindowCapture> wait_known();
  // Blocks until the capture has finished.
  void wait_finished();
  // When the window became known, counted from `started`.
  Clock::duration known_at();
  // The finished capture with its time from `started`, once it has come.
  std::optional<std::pair<std::optional<capture::WindowCapture>, Clock::duration>> finished();

  // Records the inspection of `session_id`: with the finished capture when it has come, else with
  // `known` and the snapshot pending until the pixels come. Done under the lock, so that pixels
  // arriving meanwhile find the record they belong to.
  void publish(const std::string& session_id, const std::optional<capture::WindowCapture>& known);

 private:
  const Clock::time_point started_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool known_set_ = false;                                         // guarded by mu_
  std::optional<capture::WindowCapture> known_;                    // guarded by mu_
  Clock::duration known_at_{};                                     // guarded by mu_
  std::optional<std::optional<capture::WindowCapture>> finished_;  // guarded by mu_
  std::optional<Clock::duration> finished_at_;                     // guarded by mu_
  std::optional<std::string> session_id_;  // the session waiting for the pixels; guarded by mu_
};

}  // namespace vandrelle::desktop::context_chain
