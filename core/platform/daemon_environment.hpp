// What the daemon sets in its own environment for its own use, and keeps from the programs it
// starts for the person.
//
// The daemon's toolkit thread (icons and the clipboard) has no window, so it stays off the
// accessibility bus: joining that bus asks the session bus where it is, and with no session bus
// named (a daemon started from a console, as a service or by a test) the bus library starts a bus
// of its own through the display, which can hang the toolkit's start for good and leaves bus
// processes behind after the daemon ends. The toolkit reads its switch only from the environment,
// so the daemon sets it once, before it starts a second thread: setenv is not safe against other
// threads that read the environment.
//
// Programs started for the person (an application from the quick launcher, "Open", the desktop
// program after an update) have windows of their own and keep their accessibility: they never take
// the switch from the daemon, only from the person's own session.
#pragma once

#include <string_view>

#include "core/platform/command.hpp"

namespace vandrelle::platform {

// GTK 3 loads no accessibility bridge when this is "1".
inline constexpr std::string_view kNoAccessibilityBridgeVariable = "NO_AT_BRIDGE";

// Sets the switch in the process environment. Call only while the process has one thread.
void keep_toolkit_off_accessibility_bus();

// Removes the switch from a command for the person unless the command already names it (a value
// from the person's session, or a removal). Never touches the process environment.
void drop_daemon_toolkit_settings(Command& command);

}  // namespace vandrelle::platform
