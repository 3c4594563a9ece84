// The desktop program: a GTK application on the main thread with two WebKit windows ("main" and
// "contextsearch") showing the daemon's web interface, a tray icon, one instance per session bus
// (a second start hands its arguments to the first and ends), and the backend daemon started and
// probed on a thread of its own.
#pragma once

namespace vandrelle::desktop {

// The desktop mode's whole run; answers the process's exit status (0 when the event loop ended,
// 1 when the desktop runtime could not be prepared).
int run_desktop_main(int argc, char** argv);

}  // namespace vandrelle::desktop
