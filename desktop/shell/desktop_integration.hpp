// The start-up steps that make the program known to the Linux desktop. Both run on the main thread
// before the application is built, only log, and never stop the start.
#pragma once

#include <string>

namespace vandrelle::desktop {

// Writes the hidden desktop entry "vandrelle-desktop.desktop" and its 128x128 icon into the user's
// data folder when their bytes changed; on KDE Plasma refreshes the application cache (at most 3 s).
void register_linux_desktop_entry();

// In a GNOME session: writes the Shell extension "vandrelle-dialog@quellmark" (the window bridge)
// and adds it to org.gnome.shell enabled-extensions unless the user disabled it. The Shell loads a
// new extension only at the next login.
void install_gnome_bridge();

// Main thread, just before a window is presented: hands the portal's last activation token to the
// toolkit when it is fresh (under 10 s) and the display is Wayland; the token is gone afterwards.
bool set_wayland_activation_token();

// Asks the program's GNOME Shell extension to activate the one window of this process with this
// title (its own session-bus connection, 500 ms for the call); a failure is one log line. The
// "later" form waits 40 ms on a thread of its own first.
void activate_via_window_bridge(const std::string& title);
void activate_via_window_bridge_later(std::string title);

// XDG_CURRENT_DESKTOP has a part (split at ":" and ";", trimmed) equal to "gnome" in any case;
// defined with the window inspection records.
bool is_gnome_session();

}  // namespace vandrelle::desktop
