// A window with one text entry, standing in for another program's window: the program calls itself
// by the name it is given (its accessible application name, its window class and its title follow)
// and shows TEXT in the entry, as a file manager's location bar does. Each change of the entry's
// text is printed on standard output as "text:" and the text, so typed keys can be read back.
//   entry_window_fixture NAME TEXT
#include <cstdio>

#include <gtk/gtk.h>

namespace {

void print_text(GtkEditable* entry, gpointer) {
  std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  g_set_prgname(argv[1]);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argv[2]);
  g_signal_connect(entry, "changed", G_CALLBACK(print_text), nullptr);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
