/* The windows of the capture and scope-memory benches.
 *   bench_windows pattern W H        a W x H window painted in four quadrants (red, green, blue,
 *                                    white) with a black cross through its centre, so that a
 *                                    capture shows where the client area lies
 *   bench_windows nested LEVELS N    lists nested LEVELS deep, each holding N named items of its
 *                                    own before the next list, so that the walk of each enclosing
 *                                    list meets items no inner walk has read
 * Both print "ready" once shown; the nested window then prints "point X Y", the screen centre of
 * the second item of the innermost list. */
#include <atk/atk.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget* g_innermost;

static gboolean draw_pattern(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)data;
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (int q = 0; q < 4; ++q) {
    cairo_set_source_rgb(cr, colours[q][0], colours[q][1], colours[q][2]);
    cairo_rectangle(cr, (q % 2) * w / 2, (q / 2) * h / 2, w / 2, h / 2);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, w / 2 - 4, 0, 8, h);
  cairo_rectangle(cr, 0, h / 2 - 4, w, 8);
  cairo_fill(cr);
  return TRUE;
}

static gboolean announce(gpointer data) {
  (void)data;
  printf("ready\n");
  if (g_innermost) {
    GdkRectangle cell;
    GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
    gtk_tree_view_get_cell_area(GTK_TREE_VIEW(g_innermost), path,
                                gtk_tree_view_get_column(GTK_TREE_VIEW(g_innermost), 0), &cell);
    gtk_tree_path_free(path);
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_tree_view_get_bin_window(GTK_TREE_VIEW(g_innermost)), &ox, &oy);
    printf("point %d %d\n", ox + cell.x + cell.width / 2, oy + cell.y + cell.height / 2);
  }
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

/* A one-column view of N items in a scrolled window; the view says it is a list when asked to, as
 * a toolkit's plain list widget would (the tree view's own role is not a list). */
static GtkWidget* item_view(int level, int items, int as_list, GtkWidget** view_out) {
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  for (int i = 0; i < items; ++i) {
    char name[48];
    snprintf(name, sizeof name, "L%d item %d", level, i);
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, name, -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
  gtk_tree_view_append_column(
      GTK_TREE_VIEW(view),
      gtk_tree_view_column_new_with_attributes("Item", gtk_cell_renderer_text_new(), "text", 0, NULL));
  if (as_list) atk_object_set_role(gtk_widget_get_accessible(view), ATK_ROLE_LIST);
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_widget_set_size_request(scroll, 180, 300);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  if (view_out) *view_out = view;
  return scroll;
}

int main(int argc, char** argv) {
  if (argc < 4 || (strcmp(argv[1], "pattern") != 0 && strcmp(argv[1], "nested") != 0)) {
    fprintf(stderr, "usage: bench_windows pattern W H | nested LEVELS N\n");
    return 2;
  }
  const int a = atoi(argv[2]);
  const int b = atoi(argv[3]);
  gtk_init(NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_window_move(GTK_WINDOW(window), 40, 30);
  if (strcmp(argv[1], "pattern") == 0) {
    gtk_window_set_title(GTK_WINDOW(window), "Pattern");
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, a, b);
    g_signal_connect(area, "draw", G_CALLBACK(draw_pattern), NULL);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  } else {
    gtk_window_set_title(GTK_WINDOW(window), "Nested");
    /* Level 0 is the view under the pointer; level k > 0 is a box that says it is a list and holds
     * its own view first, then level k - 1, so that a depth-first walk of it reads its own items
     * before it would reach an inner list. */
    GtkWidget* inner = item_view(0, b, 1, &g_innermost);
    for (int level = 1; level < a; ++level) {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
      atk_object_set_role(gtk_widget_get_accessible(box), ATK_ROLE_LIST);
      gtk_box_pack_start(GTK_BOX(box), item_view(level, b, 0, NULL), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), inner, FALSE, FALSE, 0);
      inner = box;
    }
    gtk_container_add(GTK_CONTAINER(window), inner);
  }
  gtk_widget_show_all(window);
  g_timeout_add(500, announce, NULL);
  gtk_main();
  return 0;
}
