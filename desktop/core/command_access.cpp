#include "desktop/core/command_access.hpp"

#include <fmt/format.h>

#include "core/http/url_origin.hpp"

namespace vandrelle::desktop {

namespace {

constexpr std::string_view kDesktopCommands[] = {"apply_context_selection",
                                                 "checkpoint_hidden_main_window",
                                                 "desktop_window_ready",
                                                 "exit_for_relaunch",
                                                 "first_start_token",
                                                 "focus_context_element",
                                                 "get_context_control_scope",
                                                 "get_context_inspection",
                                                 "get_context_session",
                                                 "get_hotkey_status",
                                                 "get_macos_permissions",
                                                 "hide_context_window",
                                                 "highlight_context_element",
                                                 "highlight_context_ocr_region",
                                                 "highlight_context_texts",
                                                 "initialize_context_window_geometry",
                                                 "list_context_open_folders",
                                                 "list_dropped_upload_entries",
                                                 "locate_context_item",
                                                 "open_context_item",
                                                 "open_external_url",
                                                 "open_macos_permission",
                                                 "read_dropped_upload_file",
                                                 "save_export_file",
                                                 "set_context_window_layout_mode",
                                                 "set_desktop_window_memory_usage_target",
                                                 "show_native_file_context_menu",
                                                 "switch_context_path",
                                                 "take_main_window_checkpoint",
                                                 "take_pending_context_session"};

struct Group {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The shell commands granted to pages: the default sets of the core groups plus the four window
// "set_" commands and the webview's browsing-data clear. Nothing that closes, hides, shows or
// creates a window is here.
const std::vector<Group>& granted_shell_commands() {
  static const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "app_shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"clear_all_browsing_data", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_always_on_top",
        "set_min_size",
        "set_position",
        "set_size",
        "theme",
        "title"}},
  };
  return groups;
}

}  // namespace

std::string not_allowed_message(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

const std::vector<std::string_view>& desktop_command_names() {
  static const std::vector<std::string_view> names(std::begin(kDesktopCommands), std::end(kDesktopCommands));
  return names;
}

CommandAccessTable CommandAccessTable::build(std::uint16_t backend_port) {
  CommandAccessTable table;
  table.backend_port_ = backend_port;
  for (const std::string_view name : kDesktopCommands) table.keys_.emplace(name);
  for (const Group& group : granted_shell_commands()) {
    for (const std::string_view command : group.commands)
      table.keys_.insert(fmt::format("plugin:{}|{}", group.name, command));
  }
  return table;
}

bool CommandAccessTable::trusted_page(std::string_view url) const {
  // The boot page: "vandrelle://localhost/..." (the scheme's own pages carry no other host).
  if (url.starts_with(fmt::format("{}://localhost/", kLocalScheme))) return true;
  // As origins, so the backend on port 80 matches the "http://127.0.0.1/" that the web view makes
  // of "http://127.0.0.1:80/".
  const auto origin = http::url_origin(url);
  return origin && *origin == http::UrlOrigin{"http", "127.0.0.1", backend_port_};
}

bool CommandAccessTable::admits(std::string_view key, std::string_view window_label,
                                std::string_view url) const {
  if (window_label != "main" && window_label != "contextsearch") return false;
  if (!keys_.contains(key)) return false;
  return trusted_page(url);
}

}  // namespace vandrelle::desktop
