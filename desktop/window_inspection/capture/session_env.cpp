/*
 * Tells a Wayland session from two environment variables, read anew on each call, so nothing is
 * cached between calls.
 */
#include "desktop/window_inspection/capture/session_env.hpp"

#include <cstdlib>

#include <strings.h>

namespace vandrelle::desktop::capture {

bool is_wayland_environment() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && ::strcasecmp(type, "wayland") == 0) return true;
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace vandrelle::desktop::capture
