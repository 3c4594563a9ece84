/* A small GTK 3 window for the window inspection tests: a button, a label, nested panels and a
 * list of named rows, each with an accessible id. It prints "ready" once shown and
 * "focus-in <id>" when a control gets the keyboard focus; SIGUSR1 renames the first row.
 * --list-items N adds a list of N items ("Item 0", …); --panels adds a panel holding
 * three labelled panels ("Inbox", "Drafts", "Sent"), each with a label inside; --bare shows the
 * window with nothing in it; --grid R adds R lines of 50 buttons ("3.7").
 *   gtk_controls [--title T] [--rows N] [--delay-ms D] [--list-items N] [--panels 1] [--bare 1]
 *                [--grid R] */
#include <atk/atk.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static GtkListStore* g_store;
static volatile sig_atomic_t g_rename;

static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer id) {
  (void)widget;
  (void)event;
  printf("focus-in %s\n", (const char*)id);
  fflush(stdout);
  return FALSE;
}

static void set_id(GtkWidget* widget, const char* id) {
  atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), (gpointer)id);
}

static void on_usr1(int sig) {
  (void)sig;
  g_rename = 1;
}

static gboolean poll_rename(gpointer data) {
  (void)data;
  if (g_rename) {
    g_rename = 0;
    GtkTreeIter it;
    if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(g_store), &it))
      gtk_list_store_set(g_store, &it, 0, "Renamed row", -1);
    printf("renamed\n");
    fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean announce(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  const char* title = "Report \u2014 Editor";
  int rows = 20;
  int delay_ms = 0;
  int list_items = 0;
  int panels = 0;
  int bare = 0;
  int grid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--title") == 0) title = argv[i + 1];
    if (strcmp(argv[i], "--rows") == 0) rows = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--delay-ms") == 0) delay_ms = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--list-items") == 0) list_items = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--panels") == 0) panels = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--bare") == 0) bare = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--grid") == 0) grid = atoi(argv[i + 1]);
  }
  /* A late start: the application registers on the accessibility bus only after this. */
  if (delay_ms > 0) g_usleep((gulong)delay_ms * 1000);
  gtk_init(&argc, &argv);
  signal(SIGUSR1, on_usr1);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_window_move(GTK_WINDOW(window), 60, 40);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (bare) {
    gtk_widget_show_all(window);
    g_timeout_add(300, announce, NULL);
    gtk_main();
    return 0;
  }

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  GtkWidget* frame = gtk_frame_new(NULL);
  gtk_container_add(GTK_CONTAINER(window), outer);
  gtk_box_pack_start(GTK_BOX(outer), frame, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), inner);

  GtkWidget* button = gtk_button_new_with_label("Save");
  set_id(button, "save-button");
  gtk_box_pack_start(GTK_BOX(inner), button, FALSE, FALSE, 0);
  GtkWidget* label = gtk_label_new("Status label");
  set_id(label, "status-label");
  gtk_box_pack_start(GTK_BOX(inner), label, FALSE, FALSE, 0);

  g_store = gtk_list_store_new(1, G_TYPE_STRING);
  for (int i = 0; i < rows; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Row %d", i);
    GtkTreeIter it;
    gtk_list_store_append(g_store, &it);
    gtk_list_store_set(g_store, &it, 0, name, -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(g_store));
  gtk_tree_view_append_column(
      GTK_TREE_VIEW(view),
      gtk_tree_view_column_new_with_attributes("Name", gtk_cell_renderer_text_new(), "text", 0, NULL));
  set_id(view, "rows");
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_box_pack_start(GTK_BOX(outer), scroll, TRUE, TRUE, 0);

  if (list_items > 0) {
    /* A one-column view of N items that says it is a list, as a toolkit's plain list widget would.
     * The toolkit's own list box (and a box of labels) needs most of a second to list 4000
     * children on the accessibility bus, far past what one read may take; the view answers in
     * a fraction of that once its cells exist. */
    GtkListStore* items = gtk_list_store_new(1, G_TYPE_STRING);
    for (int i = 0; i < list_items; ++i) {
      char name[32];
      snprintf(name, sizeof name, "Item %d", i);
      GtkTreeIter it;
      gtk_list_store_append(items, &it);
      gtk_list_store_set(items, &it, 0, name, -1);
    }
    GtkWidget* list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(items));
    g_object_unref(items);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(list), FALSE);
    gtk_tree_view_append_column(
        GTK_TREE_VIEW(list),
        gtk_tree_view_column_new_with_attributes("Item", gtk_cell_renderer_text_new(), "text", 0, NULL));
    atk_object_set_role(gtk_widget_get_accessible(list), ATK_ROLE_LIST);
    set_id(list, "items");
    GtkWidget* list_scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_container_add(GTK_CONTAINER(list_scroll), list);
    gtk_box_pack_start(GTK_BOX(outer), list_scroll, TRUE, TRUE, 0);
  }
  if (grid > 0) {
    /* Many controls in small groups, all on screen (the toolkit marks only controls in view as
     * showing): no container holds so many children that listing them is slow. */
    GtkWidget* groups = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    for (int r = 0; r < grid; ++r) {
      GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      for (int c = 0; c < 50; ++c) {
        char name[32];
        snprintf(name, sizeof name, "%d.%d", r, c);
        gtk_box_pack_start(GTK_BOX(line), gtk_button_new_with_label(name), FALSE, FALSE, 0);
      }
      gtk_box_pack_start(GTK_BOX(groups), line, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(outer), groups, FALSE, FALSE, 0);
  }
  if (panels) {
    /* A box says it is a panel, as a toolkit's grouping widget would; its children are alike. */
    GtkWidget* group = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    atk_object_set_role(gtk_widget_get_accessible(group), ATK_ROLE_PANEL);
    const char* names[] = {"Inbox", "Drafts", "Sent"};
    for (int i = 0; i < 3; ++i) {
      GtkWidget* panel = gtk_frame_new(names[i]);
      char text[32];
      snprintf(text, sizeof text, "%s messages", names[i]);
      gtk_container_add(GTK_CONTAINER(panel), gtk_label_new(text));
      gtk_box_pack_start(GTK_BOX(group), panel, TRUE, TRUE, 0);
    }
    gtk_box_pack_start(GTK_BOX(outer), group, FALSE, FALSE, 0);
  }

  gtk_widget_show_all(window);
  g_timeout_add(50, poll_rename, NULL);
  g_timeout_add(300, announce, NULL);
  gtk_main();
  return 0;
}
