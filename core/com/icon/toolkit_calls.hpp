// The desktop toolkit's own calls in the daemon (GTK and GDK: its start, its icon theme, the
// clipboard), kept in a module of their own, vandrelle-toolkit.so, that the toolkit thread loads when
// it starts (toolkit_worker.hpp). The toolkit's libraries (GDK's X11 and Wayland backends, cairo,
// pango and the rest below them) are then mapped only by a daemon that has drawn an icon or used
// the clipboard, never by one that only searches or syncs. GLib, GIO and gdk-pixbuf stay in the
// program: the icon theme's files, content types and pictures need no toolkit.
//
// The module cannot be loaded: the toolkit counts as not started (as without a display), so icons
// come from the theme's files and the clipboard answers "No display available".
#pragma once

#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace vandrelle::com::icon {

enum class ToolkitClipboard : int { ok, no_display, no_clipboard, set_failed };

// Every call but `init` runs on the toolkit thread after an `init` that returned true.
struct ToolkitCalls {
  // Starts the toolkit (once); false when it cannot, with the toolkit's reason in `error` (empty
  // when it gave none: no display).
  bool (*init)(std::string& error);
  // Whether the toolkit has a screen, and so an icon theme.
  bool (*has_screen)();
  // The toolkit theme's icon `name` at `size`; a new reference, or null.
  GdkPixbuf* (*theme_icon)(const std::string& name, int size);
  // Whether the display's clipboard can be had: ok, no_display or no_clipboard.
  ToolkitClipboard (*clipboard_state)();
  // Offers files on the clipboard in the three formats file managers read ("x-special/gnome-copied-files",
  // "text/uri-list", "application/x-kde-cutselection"), kept until another owner takes it.
  ToolkitClipboard (*offer_files)(std::string gnome_text, std::vector<std::string> uris,
                                  std::string kde_marker);
  // Asks for the clipboard's image without waiting; `done` runs later on the toolkit thread with
  // the image (borrowed) or null, once. Not ok: `done` never runs.
  ToolkitClipboard (*request_image)(void (*done)(GdkPixbuf* image, void* data), void* data);
};

inline constexpr const char* kToolkitModuleName = "vandrelle-toolkit.so";
inline constexpr const char* kToolkitEntryName = "vandrelle_toolkit_calls";

// The toolkit's calls, loaded on the first call (linked into the program instead, as in the tests
// of the toolkit, they are used as they are); null when the module cannot be loaded, with the
// reason in `why`. Any thread; loaded once per process.
const ToolkitCalls* toolkit_calls(std::string& why);

// The calls once the toolkit thread has started the toolkit, else null (no module, no display).
// Toolkit thread only.
const ToolkitCalls* running_toolkit();

}  // namespace vandrelle::com::icon

// The module's one entry.
extern "C" const vandrelle::com::icon::ToolkitCalls* vandrelle_toolkit_calls();
