/* A GTK 3 window whose accessible answers the test decides, where the toolkit's own answers depend
 * on the window manager or are missing:
 *   --window-state active|focused|none  the window node reports ACTIVE only, FOCUSED only, or
 *                                       neither, whatever the window manager does with the focus;
 *   --items N                           a list box of N rows in a scrolled pane, named "Item 0"…,
 *                                       whose last row is named "Pinned". ScrollTo on a row prints
 *                                       "scroll-to <name>" and answers true; it brings an "Item"
 *                                       row into view and leaves "Pinned" where it is, as a toolkit
 *                                       whose scroll request has no effect would.
 * It prints "ready" once shown.
 *   atk_overrides [--title T] [--window-state S] [--items N] */
#include <atk/atk.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum WindowState { kToolkit, kActive, kFocused, kNone };
static enum WindowState g_window_state = kToolkit;
static AtkStateSet* (*g_window_states)(AtkObject*);
static GtkWidget* g_list;
static GtkAdjustment* g_scroll;

static AtkStateSet* window_states(AtkObject* object) {
  AtkStateSet* set = g_window_states(object);
  atk_state_set_remove_state(set, ATK_STATE_ACTIVE);
  atk_state_set_remove_state(set, ATK_STATE_FOCUSED);
  if (g_window_state == kActive) atk_state_set_add_state(set, ATK_STATE_ACTIVE);
  if (g_window_state == kFocused) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  return set;
}

static gboolean row_scroll_to(AtkComponent* component, AtkScrollType type) {
  (void)type;
  const char* name = atk_object_get_name(ATK_OBJECT(component));
  printf("scroll-to %s\n", name ? name : "");
  fflush(stdout);
  GtkWidget* row = gtk_accessible_get_widget(GTK_ACCESSIBLE(component));
  if (row == NULL || name == NULL || !g_str_has_prefix(name, "Item")) return TRUE;
  /* The toolkit decides SHOWING from the pane's adjustment, so moving it is enough for the next
   * state read to see the row on screen. */
  gint x = 0, y = 0;
  if (gtk_widget_translate_coordinates(row, g_list, 0, 0, &x, &y)) gtk_adjustment_set_value(g_scroll, y);
  return TRUE;
}

static gboolean announce(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  const char* title = "Report \u2014 Editor";
  int items = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--title") == 0) title = argv[i + 1];
    if (strcmp(argv[i], "--items") == 0) items = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--window-state") == 0) {
      const char* s = argv[i + 1];
      g_window_state = strcmp(s, "active") == 0 ? kActive : strcmp(s, "focused") == 0 ? kFocused : kNone;
    }
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_window_move(GTK_WINDOW(window), 60, 40);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (g_window_state != kToolkit) {
    /* Only this process's windows share the class, and it has one window. */
    AtkObjectClass* klass = ATK_OBJECT_GET_CLASS(gtk_widget_get_accessible(window));
    g_window_states = klass->ref_state_set;
    klass->ref_state_set = window_states;
  }

  GtkWidget* pane = gtk_scrolled_window_new(NULL, NULL);
  gtk_container_add(GTK_CONTAINER(window), pane);
  g_list = gtk_list_box_new();
  for (int i = 0; i < items; ++i) {
    char name[32];
    if (i + 1 == items)
      snprintf(name, sizeof name, "Pinned");
    else
      snprintf(name, sizeof name, "Item %d", i);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_container_add(GTK_CONTAINER(row), gtk_label_new(name));
    atk_object_set_name(gtk_widget_get_accessible(row), name);
    gtk_container_add(GTK_CONTAINER(g_list), row);
    if (i == 0) {
      /* The toolkit's rows have no scroll request of their own (the bridge would answer false);
       * every row shares its class's interface table, so setting it once covers them all. */
      AtkComponentIface* iface =
          g_type_interface_peek(ATK_OBJECT_GET_CLASS(gtk_widget_get_accessible(row)), ATK_TYPE_COMPONENT);
      if (iface) iface->scroll_to = row_scroll_to;
    }
  }
  gtk_container_add(GTK_CONTAINER(pane), g_list);
  g_scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(pane));

  gtk_widget_show_all(window);
  g_timeout_add(300, announce, NULL);
  gtk_main();
  return 0;
}
