#include "desktop/context_dialog/linux/file_manager/dolphin/dolphin_navigation.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/core/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;
using Done = std::expected<void, DialogError>;

constexpr std::uint32_t kRolePageTab = 37, kStateSelected = 23;
constexpr auto kFieldPoll = 30ms;
constexpr int kWalkEveryPasses = 4;
constexpr auto kSelectionPoll = 50ms;
// Dolphin loads the folder after Return; the location field opened at once would still show the
// old one.
constexpr auto kSettleAfterReturn = 150ms;
// Without a recorded tab the window's tabs are only counted; a walk of Dolphin's window took over
// a second on a busy machine.
constexpr auto kTabCountWindow = 3s;

class DolphinDriver {
 public:
  DolphinDriver(Deadline deadline, DialogAccess& window, KeyInput& keys, const FileManagerTarget& target,
                const DolphinBusSelect& select_by_bus = {})
      : deadline_(deadline), window_(window), keys_(keys), target_(target), select_by_bus_(select_by_bus) {}

  Done navigate(const std::string& directory, const std::string& path, bool select_target);
  std::expected<std::string, DialogError> focus_location_field();
  // A key the keyboard itself failed to send (not one the safety check held back).
  bool keyboard_failed() const { return keyboard_failed_; }

 private:
  Done restore_tab();
  Done press(std::span<const std::uint32_t> chord, const std::optional<std::string>& field);
  Done select_item(const std::string& item, const std::string& path);

  Deadline deadline_;
  DialogAccess& window_;
  KeyInput& keys_;
  const FileManagerTarget& target_;
  const DolphinBusSelect& select_by_bus_;
  std::vector<DialogNode> nodes_;  // the window's latest walk
  bool keyboard_failed_ = false;
};

// The guard that every key and every write goes through: the window in front with its tab, then
// the focus inside the window (on `field` itself when given).
Done DolphinDriver::press(std::span<const std::uint32_t> chord, const std::optional<std::string>& field) {
  return press_in_original(window_, keys_, target_, chord, field, keyboard_failed_);
}

Done DolphinDriver::restore_tab() {
  if (!target_.tab) {
    // The tab shown now cannot be told from the one the search came from when there are several.
    auto nodes = window_.snapshot(std::min(deadline_, Clock::now() + kTabCountWindow));
    if (!nodes) return std::unexpected(nodes.error());
    const auto tabs = std::count_if(nodes->begin(), nodes->end(),
                                    [](const DialogNode& n) { return n.role == kRolePageTab; });
    if (tabs >= 2) return dialog_failure(DialogFailure::gone, kFileManagerHiddenTab);
    return {};
  }
  const std::string& tab = *target_.tab;
  if (window_.is_gone(tab)) return dialog_failure(DialogFailure::gone, kFileManagerTabClosed);
  if (tab_is_current(window_, tab)) return {};
  auto bar = window_.parent(tab);
  if (!bar) return std::unexpected(bar.error());
  // A tab no longer hanging in a tab bar has left the window.
  if (!*bar) return dialog_failure(DialogFailure::gone, kFileManagerTabClosed);
  auto index = window_.index_in_parent(tab);
  if (!index) return std::unexpected(index.error());
  // A tab bar without the Selection interface cannot be asked to switch; its complaint about the
  // unknown interface would tell the user less than this.
  if (!offers_interface(window_, **bar, kSelectionInterface))
    return dialog_failure(DialogFailure::not_moved, kFileManagerTabNotRestored);
  auto selected = window_.select_child(**bar, *index);
  if (!selected) return std::unexpected(selected.error());
  if (!*selected || !tab_is_current(window_, tab))
    return dialog_failure(DialogFailure::not_moved, kFileManagerTabNotRestored);
  return {};
}

std::expected<std::string, DialogError> DolphinDriver::focus_location_field() {
  // The window as last walked (by the capture, or walked now): Dolphin keeps its location field in
  // the window while it shows the breadcrumbs, so after Ctrl+L the field is usually among these
  // nodes, now focused (before the key the focus is in the view, so no field reads as focused early).
  if (nodes_.empty()) nodes_ = window_.latest_walk();
  if (nodes_.empty())
    if (auto nodes = window_.snapshot(std::min(deadline_, Clock::now() + kLocationFieldWindow)); nodes)
      nodes_ = std::move(*nodes);
  if (auto opened = press(kCtrlL, std::nullopt); !opened) return std::unexpected(opened.error());
  const Deadline window_end = std::min(deadline_, Clock::now() + kLocationFieldWindow);
  for (int pass = 0;; ++pass) {
    if (Clock::now() >= window_end)
      return dialog_failure(DialogFailure::not_moved, kFileManagerNoLocationField);
    // Walked again now and then: the bar may be built only after Ctrl+L. A failed walk or call
    // only costs this pass, as the bar may be half built.
    if (pass % kWalkEveryPasses == kWalkEveryPasses - 1)
      if (auto nodes = window_.snapshot(window_end); nodes) nodes_ = std::move(*nodes);
    const auto fields = focused_location_fields(window_, nodes_);
    if (fields && fields->size() == 1) return fields->front();
    window_.pause(kFieldPoll);
  }
}

Done DolphinDriver::select_item(const std::string& item, const std::string& path) {
  const Deadline window_end = std::min(deadline_, Clock::now() + kItemSelectionWindow);
  bool asked_bus = false;
  for (;;) {
    if (Clock::now() >= window_end)
      return dialog_failure(DialogFailure::not_moved, file_manager_not_selected_text(item));
    if (auto focus = verify_original_focus(window_, target_); !focus) return focus;
    auto nodes = window_.snapshot(window_end);
    // A walk cut short by the end of the window says no more than that the item was not found.
    if (!nodes && Clock::now() >= window_end)
      return dialog_failure(DialogFailure::not_moved, file_manager_not_selected_text(item));
    if (!nodes) return std::unexpected(nodes.error());
    bool selectable = false;
    for (const DialogNode& n : *nodes) {
      if (!holds_rows(n.role)) continue;
      if (!offers_interface(window_, n.node, kSelectionInterface)) {
        // Asked of Dolphin itself: then only the row's own state tells whether it worked.
        if (asked_bus)
          for (const std::string& row : window_.children(n.node))
            if (window_.name(row) == item && window_.has_state(row, kStateSelected)) return {};
        continue;
      }
      selectable = true;
      const std::vector<std::string> rows = window_.children(n.node);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Exact bytes: a name differing in case is another file on this file system.
        if (window_.name(rows[i]) != item) continue;
        const int index = static_cast<int>(i);
        auto selected = window_.select_child(n.node, index);
        if (!selected) return std::unexpected(selected.error());
        auto confirmed = window_.is_child_selected(n.node, index);
        if (!confirmed) return std::unexpected(confirmed.error());
        if (*selected && *confirmed) return {};
      }
    }
    if (!selectable && !asked_bus && select_by_bus_) {
      asked_bus = true;
      if (auto asked = select_by_bus_(path); !asked) return asked;
    }
    window_.pause(kSelectionPoll);
  }
}

Done DolphinDriver::navigate(const std::string& directory, const std::string& path, bool select_target) {
  // The current name as title: the window's caption follows its folder, so the captured one may be
  // stale, while the node and process were checked by the caller.
  const std::string name = window_.name(target_.window);
  if (auto back = window_.reactivate(CapturedFileDialog{target_.window, name, target_.pid}); !back)
    return back;
  if (auto tab = restore_tab(); !tab) return tab;
  auto field = focus_location_field();
  if (!field) return std::unexpected(field.error());
  if (auto focus = verify_original_focus(window_, target_); !focus) return focus;
  // Written as it is: Dolphin takes a folder path without a trailing separator.
  if (!window_.set_text_contents(*field, directory))
    return dialog_failure(DialogFailure::not_moved, kFileManagerLocationNotSet);
  if (auto confirmed = press(kReturn, *field); !confirmed) return confirmed;
  window_.pause(kSettleAfterReturn);
  // Opened again, the field shows where the window is now; a refused location leaves the old one.
  field = focus_location_field();
  if (!field) return std::unexpected(field.error());
  auto shown = window_.text(*field);
  if (!shown) return std::unexpected(shown.error());
  if (file_uri_to_path(*shown) != directory)
    return dialog_failure(DialogFailure::not_moved, kFileManagerNotArrived);
  if (auto left = press(kEscape, *field); !left) return left;
  if (!select_target) return {};
  auto item = selection_item_name(path);
  if (!item) return std::unexpected(item.error());
  return select_item(*item, path);
}

}  // namespace

std::string file_manager_not_selected_text(std::string_view item) {
  return "The original file manager could not select " + std::string(item) + ".";
}

std::expected<std::string, DialogError> focus_file_manager_location_field(Deadline deadline,
                                                                          DialogAccess& window,
                                                                          KeyInput& keys,
                                                                          const FileManagerTarget& target) {
  DolphinDriver driver(deadline, window, keys, target);
  auto field = driver.focus_location_field();
  if (!field && driver.keyboard_failed()) keys.drop_session();
  return field;
}

std::expected<void, DialogError> navigate_dolphin(Deadline deadline, DialogAccess& window, KeyInput& keys,
                                                  const FileManagerTarget& target,
                                                  const std::string& directory, const std::string& path,
                                                  bool select_target, const DolphinBusSelect& select_by_bus) {
  DolphinDriver driver(deadline, window, keys, target, select_by_bus);
  auto done = driver.navigate(directory, path, select_target);
  // A keyboard that failed once (a portal session the desktop revoked) is asked for again next time.
  if (!done && driver.keyboard_failed()) keys.drop_session();
  return done;
}

}  // namespace vandrelle::desktop::context_dialog
