#include "desktop/context_dialog/linux/dialog_recognition.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/text_case.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != text.npos; });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

template <typename F>
bool any(std::span<const DialogNode> nodes, F test) {
  return std::any_of(nodes.begin(), nodes.end(), test);
}

bool role_in(std::uint32_t role, std::initializer_list<std::uint32_t> roles) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Qt 5 reports no accessible ids, so its own file dialog is known only by its shape, and that
// shape (combo boxes, the detail view's tree, one field) is also a folder picker's. What tells them
// apart is the field itself: Qt names it after its label, "File name:", with a blank that the
// "filename" test misses. Only an editable field counts, so a label alone still decides nothing.
bool is_named_file_name_field(const DialogNode& n) {
  return (n.role == kRoleText || n.role == kRoleEntry) && contains(base::ascii_lower(n.name), "file name");
}

}  // namespace

bool looks_like_file_dialog_title(std::string_view title) {
  return contains_any(base::ascii_lower(title),
                      {"open", "save", "choose", "select", "directory", "folder"}) ||
         contains_any(title, {"打开", "保存", "另存", "选择", "目录", "文件夹"});
}

bool has_direct_file_dialog_mark(std::span<const DialogNode> nodes) {
  return any(nodes, [](const DialogNode& n) {
    return n.role == kRoleFileChooser ||
           contains_any(n.accessible_id,
                        {"KFileWidget", "QFileDialog", "KDEPlatformFileDialog", "KDirSelectDialog",
                         "KFileDialog", "GtkFileChooser", "GtkFileDialog"}) ||
           n.accessible_id == "NautilusFileChooser";
  });
}

bool recognize_file_dialog(std::span<const DialogNode> nodes) {
  if (has_direct_file_dialog_mark(nodes)) return true;
  const auto id_has = [&](std::string_view part) {
    return any(nodes, [&](const DialogNode& n) { return contains(n.accessible_id, part); });
  };
  if (id_has("fileNameEdit") && id_has("lookInCombo")) return true;
  if (id_has("KFileTreeView") && id_has("KHistoryComboBox")) return true;
  const bool has_dialog = any(nodes, [](const DialogNode& n) { return n.role == kRoleDialog; });
  const bool has_view = any(nodes, [](const DialogNode& n) { return holds_rows(n.role); });
  const bool has_input = any(nodes, [](const DialogNode& n) {
    return role_in(n.role, {kRoleComboBox, kRoleText, kRoleEntry});
  });
  const bool has_title = any(nodes, [](const DialogNode& n) {
    return n.role == kRoleDialog &&
           (looks_like_file_dialog_title(n.name) || looks_like_file_dialog_title(n.accessible_id));
  });
  const bool has_cancel = any(nodes, [](const DialogNode& n) {
    return n.role == kRolePushButton &&
           (contains(n.accessible_id, "取消") || contains(base::ascii_lower(n.accessible_id), "cancel") ||
            contains(n.name, "取消") || contains(base::ascii_lower(n.name), "cancel"));
  });
  return has_dialog && has_view && has_input && (has_cancel || has_title);
}

bool is_folder_picker(std::span<const DialogNode> nodes) {
  if (any(nodes, [](const DialogNode& n) {
        return contains_any(n.accessible_id, {"KDirSelectDialog", "KFileTreeView", "KHistoryComboBox"}) ||
               contains(n.name, "KDirSelectDialog");
      }))
    return true;
  const auto folder_words = [](std::string_view text) {
    return contains_any(text, {"目录", "文件夹"}) ||
           contains_any(base::ascii_lower(text), {"directory", "folder"});
  };
  if (any(nodes, [&](const DialogNode& n) {
        return (n.role == kRoleDialog || n.role == kRoleFileChooser) &&
               (folder_words(n.accessible_id) || folder_words(n.name));
      }))
    return true;
  const bool has_name_field = any(nodes, [](const DialogNode& n) {
    return contains(n.accessible_id, "名称") || contains(base::ascii_lower(n.accessible_id), "filename") ||
           contains_any(n.accessible_id, {"fileNameEdit", "KUrlComboBox"}) || contains(n.name, "名称") ||
           contains(base::ascii_lower(n.name), "filename") || is_named_file_name_field(n);
  });
  const bool has_combo = any(nodes, [](const DialogNode& n) { return n.role == kRoleComboBox; });
  const bool has_tree = any(nodes, [](const DialogNode& n) { return n.role == kRoleTree; });
  const auto entries = std::count_if(nodes.begin(), nodes.end(), [](const DialogNode& n) {
    return role_in(n.role, {kRoleText, kRoleEntry});
  });
  return !has_name_field && has_combo && has_tree && entries < 3;
}

WalkedWindow classify_walked_window(std::span<const DialogNode> nodes, bool walk_hit_node_limit) {
  if (walk_hit_node_limit)
    return has_direct_file_dialog_mark(nodes) ? WalkedWindow::too_large : WalkedWindow::not_a_dialog;
  return recognize_file_dialog(nodes) ? WalkedWindow::file_dialog : WalkedWindow::not_a_dialog;
}

}  // namespace vandrelle::desktop::context_dialog
