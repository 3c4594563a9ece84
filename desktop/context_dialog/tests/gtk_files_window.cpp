// A small GTK 3 window that carries the accessible objects a GNOME Files window offers to the
// accessibility bus, and behaves as they do, for the tests of the file-manager navigation (the
// GNOME Files of this machine is built on GTK 4 and names its objects differently):
//   - a tool bar (id "toolbar") whose action "toolbar.edit-location" opens the location entry; like
//     GTK 4 it reports no actions at all while still answering their names;
//   - the location entry (id "location_entry") beside its close button, showing the folder as a
//     file URI with a trailing "/", whose action "activate-secondary-icon" goes to the typed folder
//     and closes the entry a moment later;
//   - the files view (id "NautilusFilesView") holding a list of the folder's entries, one row per
//     name, selectable through the accessibility Selection interface;
//   - with --tabs N, N page tabs "tab-0" ... of which the first is current.
// Lines on standard output: "ready", "entry-opened", "entry-closed", "folder-changed <path>", and
// the answer to "report": {"folder":...,"selected":[...],"entry_open":...,"activations":N}.
// Lines read on standard input: "report", "tab N" (makes tab N current), "quit".
//
// Usage: gtk_files_window START_FOLDER [--tabs N] [--refuse] [--refuse-select NAME] [--title T]
//                         [--window-id ID] [--name-field T]
//   --refuse         the entry's location is accepted but the window stays where it is
//   --stuck          accepting a location leaves the entry open for good
//   --refuse-select  selecting a row of that name answers false
//   --title          the window's title instead of "Files Fixture"
//   --window-id ID   the window's accessible id (the portal's chooser built from GNOME Files says
//                    "NautilusFileChooser")
//   --name-field T   a name field (id "filename_entry") holding T, as that chooser has when saving;
//                    the report then has "name" with its text
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

namespace {

std::string g_folder;
GtkWidget* g_toolbar = nullptr;
GtkWidget* g_location = nullptr;  // the entry and its close button; in the tool bar while open
GtkWidget* g_entry = nullptr;
GtkWidget* g_list = nullptr;
GtkWidget* g_notebook = nullptr;
GtkWidget* g_name_field = nullptr;
bool g_entry_open = false;
bool g_refuse = false;
bool g_stuck = false;
std::string g_refuse_select;
int g_activations = 0;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string row_name(GtkListBoxRow* row) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(row));
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

void fill_list() {
  GList* rows = gtk_container_get_children(GTK_CONTAINER(g_list));
  for (GList* r = rows; r; r = r->next) gtk_widget_destroy(GTK_WIDGET(r->data));
  g_list_free(rows);
  std::vector<std::string> names;
  if (GDir* dir = g_dir_open(g_folder.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(dir)) names.emplace_back(name);
    g_dir_close(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) gtk_container_add(GTK_CONTAINER(g_list), gtk_label_new(name.c_str()));
  // A focused row would select itself when the window is raised; only the tests select here.
  GList* added = gtk_container_get_children(GTK_CONTAINER(g_list));
  for (GList* r = added; r; r = r->next) gtk_widget_set_can_focus(GTK_WIDGET(r->data), FALSE);
  g_list_free(added);
  gtk_list_box_unselect_all(GTK_LIST_BOX(g_list));
  gtk_widget_show_all(g_list);
}

void open_entry() {
  if (g_entry_open) return;
  gchar* uri = g_filename_to_uri(g_folder.c_str(), nullptr, nullptr);
  const std::string shown = std::string(uri ? uri : "") + (g_folder == "/" ? "" : "/");
  g_free(uri);
  gtk_entry_set_text(GTK_ENTRY(g_entry), shown.c_str());
  gtk_container_add(GTK_CONTAINER(g_toolbar), g_location);
  gtk_widget_show_all(g_location);
  g_entry_open = true;
  say("entry-opened");
}

void close_entry() {
  if (!g_entry_open) return;
  gtk_container_remove(GTK_CONTAINER(g_toolbar), g_location);
  g_entry_open = false;
  say("entry-closed");
}

gboolean close_entry_later(gpointer) {
  close_entry();
  return G_SOURCE_REMOVE;
}

gboolean open_entry_idle(gpointer) {
  open_entry();
  return G_SOURCE_REMOVE;
}

gboolean accept_location(gpointer) {
  ++g_activations;
  std::string text = gtk_entry_get_text(GTK_ENTRY(g_entry));
  if (text.starts_with("file://")) {
    gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr);
    text = path ? path : "";
    g_free(path);
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!g_refuse && g_file_test(text.c_str(), G_FILE_TEST_IS_DIR)) {
    g_folder = text;
    fill_list();
    say("folder-changed " + g_folder);
  }
  // The real window closes its entry once the folder has loaded, not at once.
  if (!g_stuck) g_timeout_add(100, close_entry_later, nullptr);
  return G_SOURCE_REMOVE;
}

void report() {
  std::string selected;
  GList* rows = gtk_list_box_get_selected_rows(GTK_LIST_BOX(g_list));
  for (GList* r = rows; r; r = r->next)
    selected += (selected.empty() ? "" : ",") + json_text(row_name(GTK_LIST_BOX_ROW(r->data)));
  g_list_free(rows);
  const std::string name =
      g_name_field ? ",\"name\":" + json_text(gtk_entry_get_text(GTK_ENTRY(g_name_field))) : std::string();
  say("{\"folder\":" + json_text(g_folder) + ",\"selected\":[" + selected + "],\"entry_open\":" +
      (g_entry_open ? "true" : "false") + ",\"activations\":" + std::to_string(g_activations) + name + "}");
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  if (command == "report") {
    report();
  } else if (command.starts_with("tab ") && g_notebook) {
    gtk_notebook_set_current_page(GTK_NOTEBOOK(g_notebook), std::atoi(command.c_str() + 4));
    say("tab-changed");
  } else if (command == "quit") {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

// --- The accessible objects: GTK's own, with the actions and selection GNOME Files offers -------

GtkWidget* widget_of(AtkAction* action) { return gtk_accessible_get_widget(GTK_ACCESSIBLE(action)); }

constexpr const char* kToolbarActions[] = {"toolbar.go-up", "toolbar.reload", "toolbar.edit-location"};
gint toolbar_n_actions(AtkAction*) { return 0; }
const gchar* toolbar_action_name(AtkAction*, gint i) {
  return i >= 0 && i < 3 ? kToolbarActions[i] : nullptr;
}
gboolean toolbar_do_action(AtkAction*, gint i) {
  if (i != 2) return FALSE;
  g_idle_add(open_entry_idle, nullptr);
  return TRUE;
}
void toolbar_action_init(gpointer iface, gpointer) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->get_n_actions = toolbar_n_actions;
  a->get_name = toolbar_action_name;
  a->do_action = toolbar_do_action;
}

gint entry_n_actions(AtkAction*) { return 2; }
const gchar* entry_action_name(AtkAction*, gint i) {
  return i == 0 ? "activate" : i == 1 ? "activate-secondary-icon" : nullptr;
}
gboolean entry_do_action(AtkAction* action, gint i) {
  if (i == 0) {
    gtk_widget_activate(widget_of(action));
    return TRUE;
  }
  if (i != 1) return FALSE;
  g_idle_add(accept_location, nullptr);
  return TRUE;
}
void entry_action_init(gpointer iface, gpointer) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->get_n_actions = entry_n_actions;
  a->get_name = entry_action_name;
  a->do_action = entry_do_action;
}

GtkListBoxRow* row_at(AtkSelection* selection, gint i) {
  GtkWidget* box = gtk_accessible_get_widget(GTK_ACCESSIBLE(selection));
  return box ? gtk_list_box_get_row_at_index(GTK_LIST_BOX(box), i) : nullptr;
}
gboolean list_add_selection(AtkSelection* selection, gint i) {
  GtkListBoxRow* row = row_at(selection, i);
  if (!row || row_name(row) == g_refuse_select) return FALSE;
  gtk_list_box_select_row(GTK_LIST_BOX(g_list), row);
  return TRUE;
}
gboolean list_clear_selection(AtkSelection*) {
  gtk_list_box_unselect_all(GTK_LIST_BOX(g_list));
  return TRUE;
}
gboolean list_is_child_selected(AtkSelection* selection, gint i) {
  GtkListBoxRow* row = row_at(selection, i);
  return row && gtk_list_box_row_is_selected(row);
}
void list_selection_init(gpointer iface, gpointer) {
  auto* s = static_cast<AtkSelectionIface*>(iface);
  s->add_selection = list_add_selection;
  s->clear_selection = list_clear_selection;
  s->is_child_selected = list_is_child_selected;
}

// A type derived from `parent` with no state of its own; with `iface_init`, its own version of
// `iface` (GObject lets a derived type replace an interface its parent implements).
GType derive(GType parent, const char* name, GClassInitFunc class_init, GType iface = 0,
             GInterfaceInitFunc iface_init = nullptr) {
  GTypeQuery q;
  g_type_query(parent, &q);
  const GType type = g_type_register_static_simple(parent, name, q.class_size, class_init, q.instance_size,
                                                   nullptr, GTypeFlags(0));
  if (iface_init) {
    const GInterfaceInfo info{iface_init, nullptr, nullptr};
    g_type_add_interface_static(type, iface, &info);
  }
  return type;
}

GType g_toolbar_accessible, g_entry_accessible, g_list_accessible;
void toolbar_class_init(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), g_toolbar_accessible);
}
void entry_class_init(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), g_entry_accessible);
}
void list_class_init(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), g_list_accessible);
}

GtkWidget* with_id(GtkWidget* widget, const char* id, AtkRole role = ATK_ROLE_INVALID) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  atk_object_set_accessible_id(accessible, id);
  if (role != ATK_ROLE_INVALID) atk_object_set_role(accessible, role);
  return widget;
}

void on_close_clicked(GtkButton*, gpointer) { close_entry(); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fputs(
        "usage: gtk_files_window START_FOLDER [--tabs N] [--refuse] [--refuse-select NAME] [--title T] "
        "[--window-id ID] [--name-field T]\n",
        stderr);
    return 2;
  }
  g_folder = argv[1];
  int tabs = 0;
  const char* title = "Files Fixture";
  const char* window_id = nullptr;
  const char* name_field = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tabs") == 0 && i + 1 < argc)
      tabs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--refuse") == 0)
      g_refuse = true;
    else if (std::strcmp(argv[i], "--stuck") == 0)
      g_stuck = true;
    else if (std::strcmp(argv[i], "--refuse-select") == 0 && i + 1 < argc)
      g_refuse_select = argv[++i];
    else if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc)
      title = argv[++i];
    else if (std::strcmp(argv[i], "--window-id") == 0 && i + 1 < argc)
      window_id = argv[++i];
    else if (std::strcmp(argv[i], "--name-field") == 0 && i + 1 < argc)
      name_field = argv[++i];
  }

  g_toolbar_accessible = derive(GTK_TYPE_CONTAINER_ACCESSIBLE, "FxToolbarAccessible", nullptr,
                                ATK_TYPE_ACTION, toolbar_action_init);
  g_entry_accessible =
      derive(GTK_TYPE_ENTRY_ACCESSIBLE, "FxEntryAccessible", nullptr, ATK_TYPE_ACTION, entry_action_init);
  g_list_accessible = derive(GTK_TYPE_LIST_BOX_ACCESSIBLE, "FxListAccessible", nullptr, ATK_TYPE_SELECTION,
                             list_selection_init);
  const GType toolbar_type = derive(GTK_TYPE_BOX, "FxToolbar", toolbar_class_init);
  const GType entry_type = derive(GTK_TYPE_ENTRY, "FxEntry", entry_class_init);
  const GType list_type = derive(GTK_TYPE_LIST_BOX, "FxList", list_class_init);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), column);

  g_toolbar =
      with_id(GTK_WIDGET(g_object_new(toolbar_type, "orientation", GTK_ORIENTATION_HORIZONTAL, nullptr)),
              "toolbar", ATK_ROLE_TOOL_BAR);
  gtk_box_pack_start(GTK_BOX(column), g_toolbar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_toolbar), gtk_label_new("Files"));
  g_location = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  g_object_ref_sink(g_location);  // kept while out of the tool bar
  g_entry = with_id(GTK_WIDGET(g_object_new(entry_type, nullptr)), "location_entry");
  gtk_widget_set_hexpand(g_entry, TRUE);
  gtk_container_add(GTK_CONTAINER(g_location), g_entry);
  GtkWidget* close = gtk_button_new_with_label("Close location");
  g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked), nullptr);
  gtk_container_add(GTK_CONTAINER(g_location), close);

  if (tabs > 0) {
    g_notebook = gtk_notebook_new();
    for (int i = 0; i < tabs; ++i) {
      const std::string label = "tab-" + std::to_string(i);
      gtk_notebook_append_page(GTK_NOTEBOOK(g_notebook), gtk_label_new(label.c_str()),
                               gtk_label_new(label.c_str()));
    }
    gtk_box_pack_start(GTK_BOX(column), g_notebook, FALSE, FALSE, 0);
  }

  GtkWidget* view = with_id(gtk_scrolled_window_new(nullptr, nullptr), "NautilusFilesView");
  g_list = with_id(GTK_WIDGET(g_object_new(list_type, nullptr)), "files", ATK_ROLE_LIST);
  gtk_widget_set_can_focus(g_list, FALSE);
  gtk_container_add(GTK_CONTAINER(view), g_list);
  gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
  fill_list();
  if (name_field) {
    g_name_field = with_id(gtk_entry_new(), "filename_entry");
    gtk_entry_set_text(GTK_ENTRY(g_name_field), name_field);
    gtk_box_pack_start(GTK_BOX(column), g_name_field, FALSE, FALSE, 0);
  }
  if (window_id) with_id(window, window_id);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_widget_show_all(window);
  gtk_list_box_unselect_all(GTK_LIST_BOX(g_list));
  say("ready");
  gtk_main();
  return 0;
}
