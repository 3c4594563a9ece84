// The desktop program: a GTK application on the main thread with two WebKit windows ("main" and
// "contextsearch") showing the daemon's web interface, a tray icon, one instance per session bus
// (a second start hands its arguments to the first and ends), and the backend daemon started and
// probed on a thread of its own.
#pragma once

namespace vandrelle::desktop {

struct InspectionServices;

// Connects the context-search key to the window and dialog capture (they live above the shell);
// it adds the captured window's services to the inspection services the shell installs.
using ContextChainInstaller = void (*)(InspectionServices&);

// The desktop mode's whole run; answers the process's exit status (0 when the event loop ended,
// 1 when the desktop runtime could not be prepared). Without an installer the context-search key
// opens an "unsupported" session.
int run_desktop_main(int argc, char** argv, ContextChainInstaller install_context_chain = nullptr);

}  // namespace vandrelle::desktop
