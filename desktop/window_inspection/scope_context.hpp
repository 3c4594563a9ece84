// The window context of one scope lookup: the captured window's accessible node, the connection
// that reaches it and how its accessibility rectangles map to the screen.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop {

struct WindowOrigin {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const WindowOrigin&) const = default;
};

// Owned by the scope lookup thread. Every field is set before the first request; afterwards only
// the origin calibration changes `window_rect` and `origin`.
struct ScopeWindowContext {
  AccessibleRef window;                 // the captured window's accessible node
  CapturedWindow captured_window;       // what the window locate takes
  atspi::ConnectionPtr connection;      // the accessibility bus
  ScreenRect window_rect;               // the window on screen
  WindowOrigin origin;                  // added to accessibility extents to get screen coordinates
  bool wayland = false;                 // extents are window coordinates (Wayland, or GTK 4 on X11)
  bool x11_window_coordinates = false;  // on X11, a toolkit reporting window coordinates (GTK 4)
  bool gtk_toolkit = false;             // the application's toolkit name is "gtk" (any case)
  std::string class_prefix;             // GTK: the prefix of the application's widget classes
};

// What `connect_window_scope` finds for a captured window.
struct WindowScopeConnection {
  AccessibleRef window;
  atspi::ConnectionPtr connection;
  ScreenRect extents;  // the window's extents in accessibility coordinates
  std::string toolkit_name;
  AccessibleRef application;  // the window's application (its bus name and root object)
  std::string application_name;
};

// Connects to the captured window's scope within its 1.5 s limit (blocking) and builds the context.
std::expected<ScopeWindowContext, DesktopError> build_scope_window_context(const CapturedWindow& window);

}  // namespace vandrelle::desktop
