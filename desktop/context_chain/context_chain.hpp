// The context-search key end to end: the launch's capture runs the window capture (pointer snapshot
// and active window) and, once the window is known, the file dialog or file-manager capture; its
// publication stores the session for "contextsearch" and records the window for the controls, OCR
// and scopes the page asks for later.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "desktop/context_chain/window_handoff.hpp"
#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"

namespace vandrelle::desktop::context_chain {

// What one press captured: the window under the user's hand (none when no window was found) and
// the dialog or file-manager context read from it.
struct ChainCapture {
  std::optional<capture::WindowCapture> window;
  ContextCapture context;
  // Each step's time: "window_known" (until the window capture knew the window), "window" (with its
  // pixels, when they came before the context was captured), the context capture's own steps,
  // "context" (all of them) and "total".
  context_dialog::CaptureTrace trace;
  // Set when the window's pixels were still being taken at the end of the capture (`window` is then
  // the window without them): they join the published session's inspection when they come.
  std::shared_ptr<WindowHandoff> pixels;
};

// The capture a key press runs on the launch's capture thread: the window capture and the dialog
// or file-manager capture, which starts as soon as the window is known; neither waits for the
// window's pixels. Stops early when `flag` is set or `deadline` passes; logs its steps' times in
// one "[CTX-CAPTURE] key press" line. Blocking.
ChainCapture capture_for_key_press(const std::shared_ptr<std::atomic<bool>>& flag,
                                   std::chrono::steady_clock::time_point deadline);

// Blocks until the window's pixels of `capture` are taken (at once when they came during it); they
// end by the capture's deadline.
void wait_for_window_pixels(const ChainCapture& capture);

// Stores the capture as the current session and records its window for the inspection. A capture
// the store refuses is not announced: the session handed back is an unsupported one without an id
// and carrying the store's error, and no inspection is recorded.
// Pixels still being taken go to this session when they come, unless a later one was recorded.
ContextSession publish_chain_capture(ChainCapture capture);

// Installs the launch's capture and publication, the dialog capture's window services and the
// inspection services of the captured window (added to `inspection`, which the caller installs).
void install_context_chain(InspectionServices& inspection);

}  // namespace vandrelle::desktop::context_chain
