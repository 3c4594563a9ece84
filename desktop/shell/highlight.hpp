// The on-screen highlight: an orange frame around a screen rectangle for about two seconds. In a
// GNOME session the Shell's window bridge draws it; otherwise (or when that fails) the program
// shows click-through override-redirect windows on an X connection of its own, owned by the
// thread "screen-highlight-x11". A newer highlight removes an older X11 frame within 20 ms.
//
// Blocks for at most the bridge call (500 ms) and 2 s more; never call it on the GTK main thread.
#pragma once

#include <expected>
#include <string>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"

namespace vandrelle::desktop {

std::expected<void, DesktopError> highlight_via_window_bridge(const ScreenRect& rect);

}  // namespace vandrelle::desktop
