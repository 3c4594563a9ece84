// The start-up steps that make the program known to the Linux desktop. Both run on the main thread
// before the application is built, only log, and never stop the start.
#pragma once

namespace vandrelle::desktop {

// Writes the hidden desktop entry "vandrelle-desktop.desktop" and its 128x128 icon into the user's
// data folder when their bytes changed; on KDE Plasma refreshes the application cache (at most 3 s).
void register_linux_desktop_entry();

// In a GNOME session: writes the Shell extension "vandrelle-dialog@quellmark" (the window bridge)
// and adds it to org.gnome.shell enabled-extensions unless the user disabled it. The Shell loads a
// new extension only at the next login.
void install_gnome_bridge();

// XDG_CURRENT_DESKTOP has a part (split at ":" and ";", trimmed) equal to "gnome" in any case;
// defined with the window inspection records.
bool is_gnome_session();

}  // namespace vandrelle::desktop
