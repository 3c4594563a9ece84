#include "desktop/context_dialog/linux/file_manager/nautilus/files_entry_navigation.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/core/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;
using Done = std::expected<void, DialogError>;

constexpr auto kEntryPoll = 30ms;
constexpr auto kArrivalPoll = 50ms;
constexpr auto kEntryHideWindow = 700ms;
constexpr int kReturnPresses = 3;
constexpr int kWalkEveryPasses = 8;
constexpr std::string_view kClick = "click";

// The folder an entry text names: a path or file URI, "~" for the home folder as GNOME Files writes
// it, without trailing separators.
std::optional<std::string> entry_folder(std::string_view text) {
  std::string expanded(text);
  if (text == "~" || text.starts_with("~/"))
    if (const char* home = std::getenv("HOME"); home && *home == '/') expanded = home + expanded.substr(1);
  auto path = file_uri_to_path(expanded);
  if (!path) return std::nullopt;
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  return path;
}

class FilesEntryDriver {
 public:
  FilesEntryDriver(Deadline deadline, DialogAccess& window, KeyInput& keys, const FileManagerTarget& target)
      : deadline_(deadline), window_(window), keys_(keys), target_(target) {}

  Done navigate(const std::string& directory, const std::optional<std::string>& item);
  bool keyboard_failed() const { return keyboard_failed_; }

 private:
  Done press(std::span<const std::uint32_t> chord, const std::optional<std::string>& field);
  std::expected<std::string, DialogError> open_entry();
  Done accept(const std::string& field);
  std::expected<bool, DialogError> shows(const std::string& field, const std::string& directory);
  void close_entry(const std::string& field);
  Done select_item(const std::string& item);
  Deadline window_end(std::chrono::milliseconds span) const {
    return std::min(deadline_, Clock::now() + span);
  }

  Deadline deadline_;
  DialogAccess& window_;
  KeyInput& keys_;
  const FileManagerTarget& target_;
  std::vector<DialogNode> nodes_;  // the window's latest walk
  bool keyboard_failed_ = false;
};

Done FilesEntryDriver::press(std::span<const std::uint32_t> chord, const std::optional<std::string>& field) {
  return press_in_original(window_, keys_, target_, chord, field, keyboard_failed_);
}

// The window's own action first: it needs no key and cannot land anywhere else.
std::expected<std::string, DialogError> FilesEntryDriver::open_entry() {
  if (!window_.do_named_action(target_.window, kFilesEnterLocation))
    if (auto opened = press(kCtrlL, std::nullopt); !opened) return std::unexpected(opened.error());
  const Deadline end = window_end(kFilesEntryWindow);
  for (int pass = 0;; ++pass) {
    // GNOME Files keeps its entry in the window while it is hidden, so the walk made before is
    // asked first; the window is walked again now and then for a toolkit that builds it only now.
    // A walk cut short while the entry is being shown only costs this pass.
    if (pass % kWalkEveryPasses == kWalkEveryPasses - 1)
      if (auto nodes = window_.snapshot(end); nodes) nodes_ = std::move(*nodes);
    const auto fields = focused_location_fields(window_, nodes_);
    if (fields && fields->size() == 1) return fields->front();
    if (Clock::now() >= end) return dialog_failure(DialogFailure::not_moved, kFilesNoLocationEntry);
    window_.pause(kEntryPoll);
  }
}

std::expected<bool, DialogError> FilesEntryDriver::shows(const std::string& field,
                                                         const std::string& directory) {
  auto text = window_.text(field);
  if (!text) return std::unexpected(text.error());
  return entry_folder(*text) == directory;
}

// Return while the entry has the focus; GNOME Files hides the entry once it takes the location.
// The entry's completion list may take the first Return for itself, so while the entry keeps the
// focus Return is pressed again, never more than three times: the press is held back as soon as
// the focus is anywhere but the entry, so no Return can reach the file view and open a file there.
Done FilesEntryDriver::accept(const std::string& field) {
  for (int press_count = 0; press_count < kReturnPresses; ++press_count) {
    if (auto pressed = press(kReturn, field); !pressed) return pressed;
    const Deadline end = window_end(kEntryHideWindow);
    while (window_.has_state(field, kStateFocused)) {
      if (Clock::now() >= end) break;
      window_.pause(kEntryPoll);
    }
    if (!window_.has_state(field, kStateFocused)) return {};
  }
  return dialog_failure(DialogFailure::not_moved, kNautilusNotArrived);
}

// The entry's own close button, beside it in its box; an entry left open costs the user a click.
void FilesEntryDriver::close_entry(const std::string& field) {
  auto box = window_.parent(field);
  if (!box || !*box) return;
  const std::vector<std::string> siblings = window_.children(**box);
  if (siblings.size() != 2 || std::count(siblings.begin(), siblings.end(), field) != 1) return;
  (void)window_.do_named_action(siblings[0] == field ? siblings[1] : siblings[0], kClick);
}

Done FilesEntryDriver::select_item(const std::string& item) {
  const Deadline end = window_end(kFilesArrivalWindow);
  for (;;) {
    if (auto focus = verify_original_focus(window_, target_); !focus) return focus;
    auto nodes = window_.snapshot(end);
    if (!nodes && Clock::now() >= end)
      return dialog_failure(DialogFailure::not_moved, files_not_selected_text(item));
    if (!nodes) return std::unexpected(nodes.error());
    for (const DialogNode& n : *nodes) {
      if (!holds_rows(n.role)) continue;
      // A column view keeps its rows one level down, in the list that offers the selection.
      std::vector<std::string> lists{n.node};
      if (n.role == kRoleTreeTable)
        for (std::string& child : window_.children(n.node)) lists.push_back(std::move(child));
      for (const std::string& list : lists) {
        if (!offers_interface(window_, list, kSelectionInterface)) continue;
        const std::vector<std::string> rows = window_.children(list);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // GTK 4 names a row after its widget class; the file's name sits on the row's cell
          // (icon view) or on that cell's content (list view).
          const std::vector<std::string> cells = window_.children(rows[i]);
          if (cells.empty()) continue;
          bool named = window_.name(cells.front()) == item;
          if (!named) {
            const std::vector<std::string> inner = window_.children(cells.front());
            named = !inner.empty() && window_.name(inner.front()) == item;
          }
          if (!named) continue;
          const int index = static_cast<int>(i);
          auto selected = window_.select_child(list, index);
          if (!selected) return std::unexpected(selected.error());
          auto confirmed = window_.is_child_selected(list, index);
          if (!confirmed) return std::unexpected(confirmed.error());
          if (*selected && *confirmed) return {};
        }
      }
    }
    if (Clock::now() >= end) return dialog_failure(DialogFailure::not_moved, files_not_selected_text(item));
    window_.pause(kArrivalPoll);
  }
}

Done FilesEntryDriver::navigate(const std::string& directory, const std::optional<std::string>& item) {
  // The current name as title: the caption follows the folder, so the captured one may be stale,
  // while the node and process were checked by the caller.
  const std::string name = window_.name(target_.window);
  if (auto back = window_.reactivate(CapturedFileDialog{target_.window, name, target_.pid}); !back)
    return back;
  auto nodes = window_.snapshot(window_end(kFilesEntryWindow));
  if (!nodes) return std::unexpected(nodes.error());
  if (files_tab_count(*nodes) >= 2) return dialog_failure(DialogFailure::ambiguous, kFilesSeveralTabs);
  nodes_ = std::move(*nodes);

  auto field = open_entry();
  if (!field) return std::unexpected(field.error());
  auto there = shows(*field, directory);
  if (!there) return std::unexpected(there.error());
  // Already there: writing the same folder again would only reload it and drop the user's view.
  if (!*there) {
    if (auto focus = verify_original_focus(window_, target_); !focus) return focus;
    if (!window_.set_text_contents(*field, directory))
      return dialog_failure(DialogFailure::not_moved, kFilesEntryNotSet);
    if (auto accepted = accept(*field); !accepted) return accepted;
    // Opened again, the entry shows where the window is now; a refused location leaves the old one.
    const Deadline end = window_end(kFilesArrivalWindow);
    for (;;) {
      if (!window_.do_named_action(target_.window, kFilesEnterLocation)) {
        field = open_entry();
        if (!field) return std::unexpected(field.error());
      }
      there = shows(*field, directory);
      if (!there) return std::unexpected(there.error());
      if (*there) break;
      if (Clock::now() >= end) {
        close_entry(*field);
        return dialog_failure(DialogFailure::not_moved, kNautilusNotArrived);
      }
      window_.pause(kArrivalPoll);
    }
  }
  close_entry(*field);
  if (!item) return {};
  return select_item(*item);
}

}  // namespace

std::size_t files_tab_count(std::span<const DialogNode> nodes) {
  return static_cast<std::size_t>(
      std::count_if(nodes.begin(), nodes.end(), [](const DialogNode& n) { return n.name == "AdwTab"; }));
}

std::expected<void, DialogError> navigate_files_by_entry(Deadline deadline, DialogAccess& window,
                                                         KeyInput& keys, const FileManagerTarget& target,
                                                         const std::string& directory,
                                                         const std::optional<std::string>& item) {
  FilesEntryDriver driver(deadline, window, keys, target);
  auto done = driver.navigate(directory, item);
  if (!done && driver.keyboard_failed()) keys.drop_session();
  return done;
}

}  // namespace vandrelle::desktop::context_dialog
