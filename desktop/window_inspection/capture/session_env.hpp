// The session test the capture back ends share.
#pragma once

namespace vandrelle::desktop::capture {

// XDG_SESSION_TYPE "wayland" in any case, else WAYLAND_DISPLAY set at all (even empty).
bool is_wayland_environment();

}  // namespace vandrelle::desktop::capture
