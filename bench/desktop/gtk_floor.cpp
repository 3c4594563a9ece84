// The memory floor for the desktop program's figures: a plain GTK 3 program with one window, a
// label and a tray icon made the same way as the desktop program's (libayatana-appindicator3,
// loaded at run time), and no web view. It stays up until it is sent SIGTERM.
//
// Usage: gtk_floor [--hidden]   (with --hidden the window is never shown: the floor of a program
// that only keeps its tray icon)
#include <csignal>
#include <cstring>

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

namespace {

void add_tray_icon(GtkWidget* window) {
  void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  using New = void* (*)(const char*, const char*, int);
  using SetStatus = void (*)(void*, int);
  using SetMenu = void (*)(void*, GtkMenu*);
  auto create = reinterpret_cast<New>(::dlsym(lib, "app_indicator_new"));
  auto set_status = reinterpret_cast<SetStatus>(::dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<SetMenu>(::dlsym(lib, "app_indicator_set_menu"));
  if (!create || !set_status || !set_menu) return;
  void* indicator = create("gtk-floor", "system-search", 0);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show");
  g_signal_connect_swapped(show, "activate", G_CALLBACK(gtk_widget_show_all), window);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_widget_show_all(menu);
  set_menu(indicator, GTK_MENU(menu));
  set_status(indicator, 1);
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "GTK floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("A plain GTK 3 window"));
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  add_tray_icon(window);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  if (!hidden) gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
