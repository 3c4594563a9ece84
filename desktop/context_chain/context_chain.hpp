// The context-search key end to end: the launch's capture runs the window capture (pointer snapshot
// and active window) and then the file dialog or file-manager capture; its publication stores the
// session for "contextsearch" and records the window for the controls, OCR and scopes the page
// asks for later.
#pragma once

#include <any>
#include <optional>

#include "desktop/core/context_session.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/capture/active_capture.hpp"

namespace vandrelle::desktop::context_chain {

// What one press captured: the window under the user's hand (none when no window was found) and
// the dialog or file-manager context read from it.
struct ChainCapture {
  std::optional<capture::WindowCapture> window;
  ContextCapture context;
};

// Stores the capture as the current session and records its window for the inspection. A capture
// the store refuses is not announced: the session handed back is an unsupported one without an id
// and carrying the store's error, and no inspection is recorded.
ContextSession publish_chain_capture(ChainCapture capture);

// Installs the launch's capture and publication, the dialog capture's window services and the
// inspection services of the captured window (added to `inspection`, which the caller installs).
void install_context_chain(InspectionServices& inspection);

}  // namespace vandrelle::desktop::context_chain
