// The toolkit's calls of the daemon, built as vandrelle-toolkit.so (toolkit_calls.hpp). Nothing here
// keeps state of its own but the clipboard's offered files, which the toolkit holds.
#include <gtk/gtk.h>

#include "core/com/icon/toolkit_calls.hpp"

namespace {

using vandrelle::com::icon::ToolkitCalls;
using vandrelle::com::icon::ToolkitClipboard;

bool init(std::string& error) {
  GError* failure = nullptr;
  const bool ready = gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &failure) != FALSE;
  if (failure != nullptr) {
    error = failure->message;
    g_error_free(failure);
  }
  return ready;
}

bool has_screen() { return gdk_screen_get_default() != nullptr; }

GdkPixbuf* theme_icon(const std::string& name, int size) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return nullptr;
  GError* error = nullptr;
  GdkPixbuf* pixbuf =
      gtk_icon_theme_load_icon(theme, name.c_str(), size, static_cast<GtkIconLookupFlags>(0), &error);
  if (error != nullptr) g_error_free(error);
  return pixbuf;
}

GtkClipboard* display_clipboard(ToolkitClipboard& state) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    state = ToolkitClipboard::no_display;
    return nullptr;
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  state = clipboard != nullptr ? ToolkitClipboard::ok : ToolkitClipboard::no_clipboard;
  return clipboard;
}

ToolkitClipboard clipboard_state() {
  ToolkitClipboard state{};
  display_clipboard(state);
  return state;
}

struct OfferedFiles {
  std::string gnome_text;
  std::vector<std::string> uris;
  std::string kde_marker;
};

void provide_target(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
  const auto* files = static_cast<const OfferedFiles*>(user_data);
  switch (info) {
    case 0:
      gtk_selection_data_set(data, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 8,
                             reinterpret_cast<const guchar*>(files->gnome_text.data()),
                             static_cast<gint>(files->gnome_text.size()));
      break;
    case 1: {
      std::vector<gchar*> uris;
      for (const std::string& u : files->uris) uris.push_back(const_cast<gchar*>(u.c_str()));
      uris.push_back(nullptr);
      gtk_selection_data_set_uris(data, uris.data());
      break;
    }
    case 2:
      gtk_selection_data_set(data, gdk_atom_intern_static_string("application/x-kde-cutselection"), 8,
                             reinterpret_cast<const guchar*>(files->kde_marker.data()),
                             static_cast<gint>(files->kde_marker.size()));
      break;
    default:
      break;
  }
}

void release_files(GtkClipboard*, gpointer user_data) { delete static_cast<OfferedFiles*>(user_data); }

ToolkitClipboard offer_files(std::string gnome_text, std::vector<std::string> uris, std::string kde_marker) {
  ToolkitClipboard state{};
  GtkClipboard* clipboard = display_clipboard(state);
  if (clipboard == nullptr) return state;
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 0},
      {const_cast<gchar*>("text/uri-list"), 0, 1},
      {const_cast<gchar*>("application/x-kde-cutselection"), 0, 2},
  };
  auto* owned = new OfferedFiles{std::move(gnome_text), std::move(uris), std::move(kde_marker)};
  if (!gtk_clipboard_set_with_data(clipboard, targets, 3, provide_target, release_files, owned)) {
    delete owned;
    return ToolkitClipboard::set_failed;
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return ToolkitClipboard::ok;
}

struct ImageWanted {
  void (*done)(GdkPixbuf*, void*);
  void* data;
};

void on_image(GtkClipboard*, GdkPixbuf* image, gpointer user_data) {
  auto* wanted = static_cast<ImageWanted*>(user_data);
  wanted->done(image, wanted->data);
  delete wanted;
}

ToolkitClipboard request_image(void (*done)(GdkPixbuf*, void*), void* data) {
  ToolkitClipboard state{};
  GtkClipboard* clipboard = display_clipboard(state);
  if (clipboard == nullptr) return state;
  gtk_clipboard_request_image(clipboard, on_image, new ImageWanted{done, data});
  return ToolkitClipboard::ok;
}

constexpr ToolkitCalls kCalls{init, has_screen, theme_icon, clipboard_state, offer_files, request_image};

}  // namespace

extern "C" const ToolkitCalls* vandrelle_toolkit_calls() { return &kCalls; }
