// Pure decisions on a walked window (its nodes in walk order): is it a file dialog, does a title
// read like a file dialog's, does a recognised dialog pick a folder rather than a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vandrelle::desktop::context_dialog {

// One walked node: its accessibility reference in key form, accessible id, name and role number
// (AT-SPI numbering). Texts are empty when the toolkit did not report them.
struct DialogNode {
  std::string node;
  std::string accessible_id;
  std::string name;
  std::uint32_t role = 0;
  bool operator==(const DialogNode&) const = default;
};

inline constexpr std::uint32_t kRoleComboBox = 11, kRoleDialog = 16, kRoleFileChooser = 19, kRoleList = 31,
                               kRolePushButton = 43, kRoleTable = 55, kRoleText = 61, kRoleTree = 65,
                               kRoleTreeTable = 66, kRoleEntry = 79, kRoleDocumentWeb = 95;

// Lists, tables and trees: the roles that hold a folder's rows.
inline bool holds_rows(std::uint32_t role) {
  return role == kRoleList || role == kRoleTable || role == kRoleTree || role == kRoleTreeTable;
}
inline constexpr std::uint32_t kRoleMenu = 33, kRoleMenuBar = 34, kRolePopupMenu = 41;

// The walks of a window read no children of these: a folder's rows, a web page or a menu's items
// (a Qt main window's menu bar alone holds some hundreds) would spend the node budget, and the
// program's time answering, on what no dialog control is.
inline bool walk_skips_children(std::uint32_t role) {
  return holds_rows(role) || role == kRoleDocumentWeb || role == kRoleMenu || role == kRoleMenuBar ||
         role == kRolePopupMenu;
}

bool looks_like_file_dialog_title(std::string_view title);
// A file-chooser role or a toolkit's file-dialog widget named in an accessible id.
bool has_direct_file_dialog_mark(std::span<const DialogNode> nodes);
bool recognize_file_dialog(std::span<const DialogNode> nodes);
bool is_folder_picker(std::span<const DialogNode> nodes);

inline constexpr std::string_view kTreeTooLarge = "The file picker Accessibility tree is too large.";

// What one walked window is. A walk stopped at the node limit only counts as an oversized file
// picker when what was walked already carries a direct file-dialog mark; any other big window (an
// editor, a browser) is simply not a dialog and must not end a capture.
enum class WalkedWindow { file_dialog, not_a_dialog, too_large };
WalkedWindow classify_walked_window(std::span<const DialogNode> nodes, bool walk_hit_node_limit);

}  // namespace vandrelle::desktop::context_dialog
