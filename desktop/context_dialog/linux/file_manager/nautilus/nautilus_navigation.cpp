#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"

#include <algorithm>
#include <vector>

#include <gio/gio.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/core/desktop_entry.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;
using Done = std::expected<void, DialogError>;

constexpr std::uint32_t kRolePageTab = 37, kRoleToolBar = 63;
constexpr std::uint32_t kStateSelected = 23;
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kSelection = "org.a11y.atspi.Selection";
constexpr std::string_view kEditLocation = "toolbar.edit-location";
constexpr std::string_view kAcceptLocation = "activate-secondary-icon";
constexpr std::string_view kClick = "click";
// The entry appears at once after the action; accepting a location loads the folder first, so
// that wait polls a little slower.
constexpr auto kEntryShownPoll = 20ms, kEntryAcceptedPoll = 30ms, kEntryClosedPoll = 20ms;

// One navigation's calls: the loop and connection it borrows, its deadline and the window.
class FilesDriver {
 public:
  FilesDriver(atspi::Loop& loop, atspi::Connection& bus, Deadline deadline, const FilesWindow& target)
      : loop_(loop), bus_(bus), deadline_(deadline), target_(target), window_(loop, bus, target.window) {}

  Done navigate(const std::string& directory, const std::optional<std::string>& item);

 private:
  atspi::CallResult call(const std::string& node, const char* interface, const char* method, GVariant* params,
                         const char* reply_type) {
    const auto ref = AccessibleRef::from_key(node);
    if (!ref) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return desktop_failure(DesktopError::Kind::not_found, std::string(kFilesTabChanged));
    }
    auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, interface, method, params,
                        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr);
    loop_.wait();
    return *r;
  }
  // A call answering one boolean: the answer, or the call's own failure text.
  std::expected<bool, DialogError> ask(const std::string& node, const char* interface, const char* method,
                                       GVariant* params) {
    auto r = call(node, interface, method, params, "(b)");
    if (!r) return accessibility_failure(r.error());
    gboolean v = FALSE;
    g_variant_get(r->get(), "(b)", &v);
    return v != FALSE;
  }
  std::expected<std::vector<DialogNode>, DialogError> walk(const std::string& root) {
    AtspiDialogAccess subtree(loop_, bus_, root);
    return subtree.snapshot(deadline_);
  }
  // False once the deadline has passed; otherwise sleeps on the loop for `poll`.
  bool sleep(std::chrono::milliseconds poll) { return Clock::now() < deadline_ && loop_.pause(poll); }

  void ensure_window_active();
  Done verify_original_tab();
  Done perform_named_action(const std::string& node, std::string_view action);
  std::expected<std::string, DialogError> read_text(const std::string& node);
  std::expected<std::optional<std::string>, DialogError> find_location_entry(const std::string& toolbar);
  std::expected<std::string, DialogError> open_location_entry(const std::string& toolbar);
  Done wait_entry_closed(const std::string& toolbar, std::chrono::milliseconds poll);
  Done close_location_entry(const std::string& entry, const std::string& toolbar);
  Done select_item(const std::string& item);

  atspi::Loop& loop_;
  atspi::Connection& bus_;
  Deadline deadline_;
  const FilesWindow& target_;
  AtspiDialogAccess window_;  // the neutral queries (state, name, children) on any node
};

// Best effort: the tab checks before each change decide whether the window may be driven, and
// nothing here goes through the keyboard, so a window left behind still takes the location.
void FilesDriver::ensure_window_active() {
  ensure_dialog_active(loop_, bus_, CapturedFileDialog{target_.window, std::string(), target_.pid});
}

Done FilesDriver::verify_original_tab() {
  if (target_.tab && window_.has_state(*target_.tab, kStateSelected)) return {};
  auto nodes = walk(target_.window);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<const DialogNode*> tabs;
  for (const DialogNode& n : *nodes)
    if (n.role == kRolePageTab) tabs.push_back(&n);
  if (!target_.tab) {
    if (tabs.empty() && !nodes->empty()) return {};
    return dialog_failure(DialogFailure::gone, kFilesTabChanged);
  }
  // The recorded tab is not marked current. GNOME Files does not always report which tab is
  // selected, so it still counts when it is the only tab named like it, but only while no other
  // tab reports itself selected: the location entry acts on the current tab, and driving the
  // window then would move the wrong tab.
  for (const DialogNode* tab : tabs)
    if (tab->node != *target_.tab && window_.has_state(tab->node, kStateSelected))
      return dialog_failure(DialogFailure::gone, kFilesTabChanged);
  const std::string name = window_.name(*target_.tab);
  std::vector<const DialogNode*> named;
  if (!name.empty())
    for (const DialogNode* tab : tabs)
      if (tab->name == name) named.push_back(tab);
  if (named.size() == 1 && named.front()->node == *target_.tab) return {};
  return dialog_failure(DialogFailure::gone, kFilesTabChanged);
}

Done FilesDriver::perform_named_action(const std::string& node, std::string_view action) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return dialog_failure(DialogFailure::unsupported, files_missing_action_text(action));
  auto count = loop_.get_property(bus_.get(), ref->bus_name, ref->path, kAction, "NActions");
  loop_.wait();
  if (!*count) return accessibility_failure(count->error());
  std::int32_t reported = 0;
  if ((*count)->get() && g_variant_is_of_type((*count)->get(), G_VARIANT_TYPE_INT32))
    reported = g_variant_get_int32((*count)->get());
  const int indices = named_action_indices(reported);
  for (int i = 0; i < indices; ++i) {
    auto name = call(node, kAction, "GetName", g_variant_new("(i)", i), "(s)");
    if (atspi::string_of(name) != action) continue;
    auto done = ask(node, kAction, "DoAction", g_variant_new("(i)", i));
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    break;
  }
  return dialog_failure(DialogFailure::unsupported, files_missing_action_text(action));
}

std::expected<std::string, DialogError> FilesDriver::read_text(const std::string& node) {
  auto r = call(node, kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)");
  if (!r) return accessibility_failure(r.error());
  return atspi::string_of(r);
}

std::expected<std::optional<std::string>, DialogError> FilesDriver::find_location_entry(
    const std::string& toolbar) {
  auto nodes = walk(toolbar);
  if (!nodes) return std::unexpected(nodes.error());
  std::optional<std::string> found;
  for (const DialogNode& n : *nodes) {
    if (n.accessible_id != "location_entry" || (n.role != kRoleText && n.role != kRoleEntry)) continue;
    if (found) return dialog_failure(DialogFailure::unsupported, kFilesManyEntries);
    found = n.node;
  }
  return found;
}

std::expected<std::string, DialogError> FilesDriver::open_location_entry(const std::string& toolbar) {
  if (auto tab = verify_original_tab(); !tab) return std::unexpected(tab.error());
  if (auto opened = perform_named_action(toolbar, kEditLocation); !opened)
    return std::unexpected(opened.error());
  for (;;) {
    auto entry = find_location_entry(toolbar);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) return **entry;
    if (!sleep(kEntryShownPoll)) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
  }
}

Done FilesDriver::wait_entry_closed(const std::string& toolbar, std::chrono::milliseconds poll) {
  for (;;) {
    auto entry = find_location_entry(toolbar);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    if (!sleep(poll)) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
  }
}

Done FilesDriver::close_location_entry(const std::string& entry, const std::string& toolbar) {
  const auto ref = AccessibleRef::from_key(entry);
  if (!ref) return dialog_failure(DialogFailure::gone, kFilesTabChanged);
  auto parent_reply = loop_.get_property(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "Parent");
  loop_.wait();
  if (!*parent_reply) return accessibility_failure(parent_reply->error());
  const auto parent = atspi::ref_of((*parent_reply)->get());
  // No parent object, or a layout other than "entry beside its close button": the entry is left
  // open, which only costs the user a click; the selection does not depend on it.
  if (!parent || parent->is_null()) return {};
  const std::vector<std::string> siblings = window_.children(parent->key());
  if (siblings.size() != 2 || std::count(siblings.begin(), siblings.end(), entry) != 1) return {};
  const std::string& other = siblings[0] == entry ? siblings[1] : siblings[0];
  auto role = call(other, atspi::kAccessible, "GetRole", nullptr, "(u)");
  if (!role) return accessibility_failure(role.error());
  guint32 role_number = 0;
  g_variant_get(role->get(), "(u)", &role_number);
  if (role_number != kRolePushButton) return {};
  if (auto clicked = perform_named_action(other, kClick); !clicked) return clicked;
  return wait_entry_closed(toolbar, kEntryClosedPoll);
}

Done FilesDriver::select_item(const std::string& item) {
  auto nodes = walk(target_.window);
  if (!nodes) return std::unexpected(nodes.error());
  const DialogNode* view = nullptr;
  for (const DialogNode& n : *nodes) {
    if (n.accessible_id != "NautilusFilesView") continue;
    if (view) return dialog_failure(DialogFailure::unsupported, kFilesNoFileView);
    view = &n;
  }
  if (!view) return dialog_failure(DialogFailure::unsupported, kFilesNoFileView);
  auto in_view = walk(view->node);
  if (!in_view) return std::unexpected(in_view.error());
  const auto list =
      std::find_if(in_view->begin(), in_view->end(), [](const DialogNode& n) { return holds_rows(n.role); });
  if (list == in_view->end()) return dialog_failure(DialogFailure::unsupported, kFilesNoFileList);
  if (!g_utf8_validate(item.data(), static_cast<gssize>(item.size()), nullptr))
    return dialog_failure(DialogFailure::invalid_target, kInvalidSelectionName);
  // A tree table keeps its rows one level down, in the children that offer the selection.
  std::vector<std::string> candidates{list->node};
  if (list->role == kRoleTreeTable)
    for (std::string& child : window_.children(list->node)) candidates.push_back(std::move(child));
  for (const std::string& candidate : candidates) {
    auto offered = call(candidate, atspi::kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!offered) return accessibility_failure(offered.error());
    const gchar** names = nullptr;
    g_variant_get(offered->get(), "(^a&s)", &names);
    const bool selectable = names && g_strv_contains(names, kSelection);
    g_free(names);
    if (!selectable) continue;
    const std::vector<std::string> rows = window_.children(candidate);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (Clock::now() >= deadline_) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
      std::optional<std::string> first_child_name;
      if (list->role != kRoleTable) {
        const std::vector<std::string> cells = window_.children(rows[i]);
        if (!cells.empty()) first_child_name = window_.name(cells.front());
      }
      if (files_row_label(list->role, window_.name(rows[i]), first_child_name) != item) continue;
      if (auto tab = verify_original_tab(); !tab) return tab;
      auto cleared = ask(candidate, kSelection, "ClearSelection", nullptr);
      if (!cleared) return std::unexpected(cleared.error());
      if (!*cleared) return dialog_failure(DialogFailure::not_moved, kFilesNotCleared);
      const auto index = static_cast<gint32>(i);
      auto selected = ask(candidate, kSelection, "SelectChild", g_variant_new("(i)", index));
      if (!selected) return std::unexpected(selected.error());
      if (!*selected) continue;
      auto confirmed = ask(candidate, kSelection, "IsChildSelected", g_variant_new("(i)", index));
      if (!confirmed) return std::unexpected(confirmed.error());
      if (*confirmed) return {};
    }
  }
  return dialog_failure(DialogFailure::not_moved, files_not_selected_text(item));
}

Done FilesDriver::navigate(const std::string& directory, const std::optional<std::string>& item) {
  ensure_window_active();
  auto nodes = walk(target_.window);
  if (!nodes) return std::unexpected(nodes.error());
  const DialogNode* toolbar = nullptr;
  for (const DialogNode& n : *nodes) {
    if (n.accessible_id != "toolbar" || n.role != kRoleToolBar) continue;
    if (toolbar) return dialog_failure(DialogFailure::unsupported, kFilesNoToolbar);
    toolbar = &n;
  }
  if (!toolbar) return dialog_failure(DialogFailure::unsupported, kFilesNoToolbar);
  const std::string bar = toolbar->node;

  auto entry = open_location_entry(bar);
  if (!entry) return std::unexpected(entry.error());
  auto shown = read_text(*entry);
  if (!shown) return std::unexpected(shown.error());
  // Already there: writing the same folder again would only reload it and drop the user's view.
  if (file_uri_to_path(*shown) != directory) {
    if (auto tab = verify_original_tab(); !tab) return tab;
    if (!window_.set_text_contents(*entry, directory))
      return dialog_failure(DialogFailure::not_moved, kFilesEntryNotSet);
    if (auto tab = verify_original_tab(); !tab) return tab;
    if (auto accepted = perform_named_action(*entry, kAcceptLocation); !accepted) return accepted;
    if (auto closed = wait_entry_closed(bar, kEntryAcceptedPoll); !closed) return closed;
    // The entry, opened again, shows where the window is now; a refused or mistyped location leaves
    // the old folder there.
    entry = open_location_entry(bar);
    if (!entry) return std::unexpected(entry.error());
    shown = read_text(*entry);
    if (!shown) return std::unexpected(shown.error());
    if (file_uri_to_path(*shown) != directory)
      return dialog_failure(DialogFailure::not_moved, kNautilusNotArrived);
  }
  if (auto tab = verify_original_tab(); !tab) return tab;
  if (auto closed = close_location_entry(*entry, bar); !closed) return closed;
  if (!item) return {};
  return select_item(*item);
}

}  // namespace

std::string files_missing_action_text(std::string_view action) {
  return "Files did not expose the " + std::string(action) + " action.";
}

std::string files_not_selected_text(std::string_view item) {
  return "Files could not select " + std::string(item) + " in the original tab.";
}

int named_action_indices(std::int32_t reported_actions) { return std::clamp(reported_actions, 3, 128); }

std::string files_row_label(std::uint32_t list_role, std::string_view row_name,
                            const std::optional<std::string>& first_child_name) {
  if (list_role == kRoleTable) return std::string(row_name.substr(0, row_name.find(". ")));
  if (first_child_name) return *first_child_name;
  return std::string(row_name);
}

std::expected<void, DialogError> navigate_nautilus(atspi::Loop& loop, atspi::Connection& bus,
                                                   Deadline deadline, const FilesWindow& target,
                                                   const std::string& directory,
                                                   const std::optional<std::string>& item) {
  FilesDriver driver(loop, bus, deadline, target);
  return driver.navigate(directory, item);
}

}  // namespace vandrelle::desktop::context_dialog
