// A small GTK 3 program for the context-dialog tests and figures: it opens a real
// GtkFileChooserDialog (open, save or select-folder) on a start folder and tells, through GTK's own
// calls, where the dialog is. Lines on standard output:
//   "ready"                   once the dialog is shown
//   "folder-changed <path>"   each time the dialog's current folder changes
//   "response <n>"            when the dialog answers (Return on a file name, a button)
//   "{...}"                   the answer to "report": {"folder":...,"name":...,"uri":...}
// Lines read on standard input: "report", "quit".
//
// With the mode "qt-fixture" it shows instead a plain window titled "Open File" whose widgets
// carry the accessible ids of a Qt file dialog (fileNameEdit, lookInCombo) and a KDE one
// (KUrlNavigator, KUrlComboBox), for the toolkits this machine does not have. It behaves as those
// dialogs do for the keys a user would press: Ctrl+L focuses the location bar (KUrlNavigator),
// Return there moves to the folder typed in it (its files listed, "folder-changed <path>"), and
// its report is {"folder":...,"name":<fileNameEdit>,"selected":<selected row>}.
//
// With the mode "kde-folder-picker" it shows a folder picker titled "Select Folder" (ids
// KDirSelectDialog, KHistoryComboBox, KFileTreeView); its report is {"folder":<path field>}.
//
// Usage: gtk_file_dialog open|save|select-folder|qt-fixture|kde-folder-picker START_FOLDER [NAME]
// NAME is the name a save dialog starts with, as if the user had typed it (default untitled.txt).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

GtkWidget* g_dialog = nullptr;

std::string json_text(const char* text) {
  if (!text) return "null";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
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

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void fixture_report();

void report() {
  if (g_dialog && !GTK_IS_FILE_CHOOSER(g_dialog)) return fixture_report();
  if (!g_dialog) return say("{}");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(g_dialog);
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  gchar* uri = gtk_file_chooser_get_uri(chooser);
  gchar* name = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE
                    ? gtk_file_chooser_get_current_name(chooser)
                    : nullptr;
  say("{\"folder\":" + json_text(folder) + ",\"name\":" + json_text(name) + ",\"uri\":" + json_text(uri) +
      "}");
  g_free(folder);
  g_free(uri);
  g_free(name);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const std::string command = g_strstrip(line);
  g_free(line);
  if (command == "report") report();
  if (command == "quit") gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void on_folder_changed(GtkFileChooser* chooser, gpointer) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  if (folder) say(std::string("folder-changed ") + folder);
  g_free(folder);
}

void set_id(GtkWidget* widget, const char* id) {
  atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id);
}

// The fixture's widgets that the report and the key handlers read.
struct Fixture {
  std::string folder;
  GtkWidget* navigator = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* list = nullptr;
  GtkListStore* rows = nullptr;
  GtkWidget* path_field = nullptr;
} g_fixture;

void list_folder(const std::string& folder) {
  gtk_list_store_clear(g_fixture.rows);
  GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (!dir) return;
  std::vector<std::string> names;
  while (const gchar* entry = g_dir_read_name(dir)) names.emplace_back(entry);
  g_dir_close(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    gtk_list_store_insert_with_values(g_fixture.rows, nullptr, -1, 0, n.c_str(), -1);
}

// Return in the location bar: a folder that exists is entered, as the toolkits' bars do.
void on_navigator_activate(GtkEntry* entry, gpointer) {
  std::string path = gtk_entry_get_text(entry);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return;
  g_fixture.folder = path;
  list_folder(path);
  say("folder-changed " + path);
}

gboolean on_fixture_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_l || event->keyval == GDK_KEY_L)) {
    gtk_widget_grab_focus(g_fixture.navigator);
    return TRUE;
  }
  return FALSE;
}

void fixture_report() {
  std::string selected;
  GtkTreeIter iter;
  GtkTreeModel* model = nullptr;
  if (g_fixture.list && gtk_tree_selection_get_selected(
                            gtk_tree_view_get_selection(GTK_TREE_VIEW(g_fixture.list)), &model, &iter)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    selected = text ? text : "";
    g_free(text);
  }
  if (g_fixture.path_field)
    return say("{\"folder\":" + json_text(gtk_entry_get_text(GTK_ENTRY(g_fixture.path_field))) + "}");
  say("{\"folder\":" + json_text(g_fixture.folder.c_str()) +
      ",\"name\":" + json_text(gtk_entry_get_text(GTK_ENTRY(g_fixture.name))) +
      ",\"selected\":" + json_text(selected.c_str()) + "}");
}

GtkWidget* qt_fixture(const char* start) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Open File");
  gtk_window_set_default_size(GTK_WINDOW(window), 700, 450);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* look_in = gtk_combo_box_text_new_with_entry();
  set_id(look_in, "lookInCombo");
  GtkWidget* navigator = gtk_entry_new();
  set_id(navigator, "KUrlNavigator");
  g_signal_connect(navigator, "activate", G_CALLBACK(on_navigator_activate), nullptr);
  g_fixture.rows = gtk_list_store_new(1, G_TYPE_STRING);
  GtkWidget* list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(g_fixture.rows));
  gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(list), -1, "Name", gtk_cell_renderer_text_new(),
                                              "text", 0, nullptr);
  GtkWidget* name = gtk_entry_new();
  set_id(name, "fileNameEdit");
  GtkWidget* url_combo = gtk_combo_box_text_new_with_entry();
  set_id(url_combo, "KUrlComboBox");
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  for (GtkWidget* w : {look_in, navigator, list, name, url_combo, cancel})
    gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_fixture_key), nullptr);
  g_fixture = {start, navigator, name, list, g_fixture.rows, nullptr};
  list_folder(start);
  return window;
}

GtkWidget* kde_folder_picker(const char* start) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Select Folder");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  set_id(window, "KDirSelectDialog");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* tree = gtk_tree_view_new();
  set_id(tree, "KFileTreeView");
  GtkWidget* history = gtk_combo_box_text_new_with_entry();
  set_id(history, "KHistoryComboBox");
  GtkWidget* field = gtk_bin_get_child(GTK_BIN(history));
  gtk_entry_set_text(GTK_ENTRY(field), start);
  GtkWidget* ok = gtk_button_new_with_label("OK");
  g_signal_connect(ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { say("response -5"); }), nullptr);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  for (GtkWidget* w : {tree, history, ok, cancel}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_fixture.path_field = field;
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    std::fputs(
        "usage: gtk_file_dialog open|save|select-folder|qt-fixture|kde-folder-picker START_FOLDER [NAME]\n",
        stderr);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "qt-fixture") {
    g_dialog = qt_fixture(argv[2]);
  } else if (mode == "kde-folder-picker") {
    g_dialog = kde_folder_picker(argv[2]);
  } else {
    const GtkFileChooserAction action = mode == "save"            ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : mode == "select-folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = mode == "save"            ? "Save File"
                        : mode == "select-folder" ? "Select Folder"
                                                  : "Open File";
    g_dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                           mode == "save" ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(g_dialog), argv[2]);
    if (mode == "save")
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(g_dialog), argc > 3 ? argv[3] : "untitled.txt");
    g_signal_connect(g_dialog, "current-folder-changed", G_CALLBACK(on_folder_changed), nullptr);
  }
  g_signal_connect(g_dialog, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
  // A response (Return on a file name, a button) is reported; the dialog stays for the next report.
  if (GTK_IS_DIALOG(g_dialog))
    g_signal_connect(g_dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer) {
                       say("response " + std::to_string(response));
                     }),
                     nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_widget_show_all(g_dialog);
  say("ready");
  gtk_main();
  return 0;
}
