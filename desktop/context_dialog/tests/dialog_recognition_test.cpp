// File dialog recognition over small walked trees, one table per decision.
#include "desktop/context_dialog/linux/dialog_recognition.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop::context_dialog {
namespace {

DialogNode n(std::uint32_t role, std::string name = "", std::string id = "") {
  // The node takes its id before its name, the reverse of this helper's parameters: n(kRoleText,
  // "", "fileNameEdit") sets the id, while n(kRoleEntry, "FILE NAME") sets the name.
  return DialogNode{"", std::move(id), std::move(name), role};
}

// A dialog with a list and an entry: the shape of a file dialog, minus its deciding button or title.
std::vector<DialogNode> shape(std::vector<DialogNode> more, std::string dialog_name = "Window") {
  // The title sits on the dialog node itself. The default "Window" decides nothing, so a row that
  // keeps it rests on the nodes passed in `more`.
  std::vector<DialogNode> nodes{n(kRoleDialog, std::move(dialog_name)), n(kRoleList), n(kRoleEntry)};
  nodes.insert(nodes.end(), more.begin(), more.end());
  return nodes;
}

TEST(DialogRecognitionTest, FileDialogs) {
  struct Case {
    const char* what;
    std::vector<DialogNode> nodes;
    bool dialog;
  };
  // Neighbouring rows differ in one detail to show what decides. A dialog named Window with a
  // list, an entry and a Close button is refused; named Open File it passes, so a telling title
  // can stand in for Cancel. The row without a view has both the title and Cancel and still fails,
  // because the list is gone.
  const Case cases[] = {
      {"a lone file chooser", {n(kRoleFileChooser)}, true},
      {"exact Nautilus chooser id", {n(kRolePushButton, "", "NautilusFileChooser")}, true},
      {"longer Nautilus id", {n(kRolePushButton, "", "NautilusFileChooserX")}, false},
      {"QFileDialog inside an id", {n(kRoleTable, "", "MainWindow.QFileDialog.view")}, true},
      {"Qt name field and look-in combo",
       {n(kRoleText, "", "fileNameEdit"), n(kRoleComboBox, "", "lookInCombo")},
       true},
      {"Qt name field alone", {n(kRoleText, "", "fileNameEdit")}, false},
      {"KDE tree and history combo",
       {n(kRoleTree, "", "KFileTreeView"), n(kRoleComboBox, "", "KHistoryComboBox")},
       true},
      {"shape with Cancel", shape({n(kRolePushButton, "Cancel")}), true},
      {"shape with CANCEL", shape({n(kRolePushButton, "CANCEL")}), true},
      {"shape with 取消 in the id", shape({n(kRolePushButton, "", "btn_取消")}), true},
      {"shape with Annuler", shape({n(kRolePushButton, "Annuler")}), false},
      {"shape with Close", shape({n(kRolePushButton, "Close")}), false},
      {"shape with Close, titled Open File", shape({n(kRolePushButton, "Close")}, "Open File"), true},
      {"shape titled 选择文件", shape({}, "选择文件"), true},
      {"no view, titled Save As",
       {n(kRoleDialog, "Save As"), n(kRoleEntry), n(kRolePushButton, "Cancel")},
       false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(recognize_file_dialog(c.nodes), c.dialog) << c.what;

  // The title check is also tested on its own; OPEN shows that letter case does not matter.
  for (const char* title : {"Save As", "Select Folder", "另存为", "OPEN"})
    EXPECT_TRUE(looks_like_file_dialog_title(title)) << title;
  for (const char* title : {"Properties", ""}) EXPECT_FALSE(looks_like_file_dialog_title(title)) << title;
}

TEST(DialogRecognitionTest, FolderPickers) {
  // The tree has to stay at index 1, because tree_table below changes that element by its
  // position.
  const std::vector<DialogNode> picker{n(kRoleComboBox), n(kRoleTree), n(kRoleEntry), n(kRoleText)};
  const auto with = [&](DialogNode extra) {
    auto nodes = picker;
    nodes.push_back(std::move(extra));
    return nodes;
  };
  auto tree_table = picker;
  tree_table[1].role = kRoleTreeTable;
  struct Case {
    const char* what;
    std::vector<DialogNode> nodes;
    bool picker;
  };
  // With role 29, FileName rules a picker out and File name does not. The two Qt 5 rows share a
  // field named "File name:" but end differently: titled Open and with two combos it is no picker,
  // titled Select Directory it is one.
  const Case cases[] = {
      {"KFileTreeView without a dialog", {n(kRoleList, "", "x.KFileTreeView")}, true},
      {"combo, tree, two entries", picker, true},
      {"a third entry", with(n(kRoleEntry)), false},
      {"a FileName field", with(n(29, "FileName")), false},
      {"a File name label with a blank", with(n(29, "File name")), true},
      // Qt 5's own open dialog: no ids, look-in and filter combos, the detail view's tree, and one
      // field named after its label.
      {"Qt 5 open dialog",
       {n(kRoleDialog, "Open"), n(kRoleComboBox), n(kRoleList), n(kRoleTree), n(kRoleText, "File name:"),
        n(kRoleComboBox)},
       false},
      {"an entry named FILE NAME", {n(kRoleComboBox), n(kRoleTree), n(kRoleEntry, "FILE NAME")}, false},
      {"Qt 5 directory dialog",
       {n(kRoleDialog, "Select Directory"), n(kRoleTree), n(kRoleText, "File name:")},
       true},
      {"a tree table instead of a tree", tree_table, false},
      {"dialog named Choose Directory", {n(kRoleDialog, "Choose Directory")}, true},
      {"dialog named 选择目录", {n(kRoleDialog, "选择目录")}, true},
      // GTK's folder chooser window carries the file-chooser role itself, not the dialog role.
      {"file-chooser window named Select Folder", {n(kRoleFileChooser, "Select Folder")}, true},
      {"file-chooser window named Open File", {n(kRoleFileChooser, "Open File")}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_folder_picker(c.nodes), c.picker) << c.what;
}

TEST(DialogRecognitionTest, OversizedWalksEndACaptureOnlyForFileDialogs) {
  const std::vector<DialogNode> editor(500, n(kRoleText));
  std::vector<DialogNode> chooser = editor;
  // Replacing a node instead of adding one keeps both walks at 500 nodes, so their verdicts differ
  // by this role alone.
  chooser.front() = n(kRoleFileChooser);
  // Not being a dialog outweighs being oversized, so a large ordinary window does not end the
  // capture.
  EXPECT_EQ(classify_walked_window(editor, true), WalkedWindow::not_a_dialog);
  // The flag marks a walk as oversized, not the node count: the same 500 nodes give too_large with
  // true and file_dialog with false.
  EXPECT_EQ(classify_walked_window(chooser, true), WalkedWindow::too_large);
  EXPECT_EQ(classify_walked_window(chooser, false), WalkedWindow::file_dialog);
  EXPECT_EQ(classify_walked_window(shape({n(kRolePushButton, "Cancel")}), false), WalkedWindow::file_dialog);
  EXPECT_EQ(classify_walked_window(editor, false), WalkedWindow::not_a_dialog);
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
