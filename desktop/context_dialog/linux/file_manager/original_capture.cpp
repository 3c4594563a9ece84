#include "desktop/context_dialog/linux/file_manager/original_capture.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include <gio/gio.h>
#include <unistd.h>

#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/active_windows.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/file_manager/browser_windows.hpp"
#include "desktop/context_dialog/linux/file_manager/identity.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"  // kStateFocused
#include "desktop/core/desktop_entry.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRolePageTab = 37, kStateSelected = 23;

// GTK 4 marks no tab of a GNOME Files window current and gives its tabs no tab role: a walk of its
// window can find none. Told by the toolkit version the application reports ("4.8.3").
bool built_with_gtk4(atspi::Loop& loop, atspi::Connection& bus, const AccessibleRef& app) {
  auto version = loop.get_property(bus.get(), app.bus_name, app.path, "org.a11y.atspi.Application", "Version",
                                   kApplicationProbeLimit);
  loop.wait();
  const std::string text = atspi::string_of(*version);
  return !text.empty() && text.front() >= '4' && text.front() <= '9' && (text.size() == 1 || text[1] == '.');
}

// The process's windows carrying `title`, for telling GNOME Files windows apart by their titles.
std::size_t windows_titled(atspi::Loop& loop, atspi::Connection& bus,
                           const std::vector<AccessibleRef>& windows, const std::string& title) {
  std::vector<std::shared_ptr<atspi::CallResult>> names;
  for (const AccessibleRef& w : windows)
    names.push_back(
        loop.get_property(bus.get(), w.bus_name, w.path, atspi::kAccessible, "Name", kApplicationProbeLimit));
  loop.wait();
  std::size_t same = 0;
  for (const auto& name : names) same += atspi::string_of(*name) == title;
  return same;
}

// The folder of the current Dolphin tab: its tooltip (the tab's description) is its folder, which
// Dolphin must confirm open in its active window, as a tooltip may lag behind.
std::optional<std::string> dolphin_tab_folder(atspi::Loop& loop, atspi::Connection& bus,
                                              const std::string& tab, std::uint32_t pid, Deadline deadline) {
  const auto ref = AccessibleRef::from_key(tab);
  if (!ref) return std::nullopt;
  auto description = loop.get_property(bus.get(), ref->bus_name, ref->path, atspi::kAccessible, "Description",
                                       kApplicationProbeLimit);
  loop.wait();
  auto folder = file_uri_to_path(atspi::string_of(*description));
  if (!folder || !folder->starts_with('/')) return std::nullopt;
  while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
  if (!dolphin_shows_folder(pid, *folder, deadline)) return std::nullopt;
  return folder;
}

// The whole walk of `window` on a thread and connection of its own, kept for the window as every
// snapshot is: the pick's key checks draw on it. Ends by `deadline`; nobody waits for it.
void walk_rest_beside(const std::string& window, Deadline deadline) {
  const auto walk = [window, deadline] {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    (void)run_on_fresh_loop(left, kFileManagerCaptureTimedOut,
                            [&](atspi::Loop& loop) -> std::expected<void, DialogError> {
                              auto bus = atspi::open_accessibility_bus(loop);
                              if (!bus) return accessibility_failure(bus.error());
                              AtspiDialogAccess access(loop, **bus, window);
                              if (auto nodes = access.snapshot(deadline); !nodes)
                                return std::unexpected(nodes.error());
                              return {};
                            });
  };
  try {
    std::thread(walk).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare the pick walks the window itself.
  }
}

}  // namespace

std::expected<std::optional<std::string>, DialogError> current_file_manager_tab(
    std::span<const WalkedTab> tabs, std::string_view window_name, bool nautilus) {
  std::vector<const WalkedTab*> current;
  // FOCUSED counts for Dolphin only: GNOME Files' tabs never carry the current tab that way, and
  // its navigation checks SELECTED alone, so a tab taken here on FOCUSED would be refused there.
  // A Dolphin window with one tab SELECTED and another FOCUSED stays ambiguous rather than guessed.
  for (const WalkedTab& tab : tabs)
    if (tab.selected || (!nautilus && tab.focused)) current.push_back(&tab);
  if (nautilus && current.empty() && tabs.size() >= 2 && !window_name.empty())
    for (const WalkedTab& tab : tabs)
      if (tab.name == window_name) current.push_back(&tab);
  if (current.size() > 1) return dialog_failure(DialogFailure::ambiguous, kFileManagerTabAmbiguous);
  if (current.size() == 1) return current.front()->node;
  if (tabs.empty()) return std::nullopt;
  if (tabs.size() == 1) return tabs.front().node;
  return dialog_failure(DialogFailure::ambiguous, kFileManagerTabAmbiguous);
}

std::expected<std::optional<FileManagerCapture>, DialogError> capture_file_manager_window(
    atspi::Loop& loop, atspi::Connection& bus, Deadline deadline, std::uint32_t own_pid,
    CaptureTrace* trace) {
  StepClock steps(trace);
  std::optional<FileManagerCapture> found;
  // A window whose walk stopped at its tabs: the rest is walked once the folder is read, so that
  // the two do not queue behind each other in the file manager.
  std::optional<std::string> walk_rest;
  const std::vector<ActiveApplication> apps = survey_active_applications(loop, bus, own_pid);
  steps.done("survey");
  for (const ActiveApplication& app : apps) {
    if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
    // Both the name and the executable: any program may call itself "nautilus", and the path
    // written into its window later would go wherever that program sends it.
    const auto kind = file_manager_identity_of(app.name, app.pid);
    if (!kind) continue;
    const bool nautilus = *kind == "nautilus";
    std::optional<NautilusWindows> nautilus_windows;
    std::optional<std::size_t> browsers;
    if (nautilus) {
      nautilus_windows = nautilus_windows_of(app.pid, deadline);
      if (nautilus_windows) browsers = nautilus_windows->size();
    } else {
      browsers = browser_window_count(*kind, app.pid, deadline);
    }
    steps.done("windows");
    const bool only_browsers = browsers == app.frames;
    const bool untabbed = nautilus && only_browsers && built_with_gtk4(loop, bus, app.application);
    steps.done("toolkit");
    for (const ActiveWindow& active : app.active) {
      const std::string window = active.window.key();
      AtspiDialogAccess walker(loop, bus, window);
      std::vector<WalkedTab> tabs;
      if (!(untabbed && active.role == kRoleFrame)) {
        // A Dolphin browsing frame (by Dolphin's own count) is no file dialog: its walk is wanted
        // for the tabs alone, which sit in one row near the top, so it stops at the level holding
        // them and the rest is walked beside for the pick's key checks.
        const bool tabs_only = !nautilus && only_browsers && active.role == kRoleFrame;
        std::vector<DialogNode> walked;
        if (tabs_only) {
          auto top = walker.snapshot_until(deadline, [](const std::vector<DialogNode>& seen) {
            return std::any_of(seen.begin(), seen.end(),
                               [](const DialogNode& n) { return n.role == kRolePageTab; });
          });
          if (!top) return std::unexpected(top.error());
          if (top->stopped_early) walk_rest = window;
          walked = std::move(top->nodes);
        } else {
          auto nodes = walker.snapshot(deadline);
          if (!nodes) return std::unexpected(nodes.error());
          if (recognize_file_dialog(*nodes)) continue;
          walked = std::move(*nodes);
        }
        for (const DialogNode& n : walked)
          if (n.role == kRolePageTab)
            tabs.push_back({n.node, n.name, walker.has_state(n.node, kStateSelected),
                            walker.has_state(n.node, kStateFocused)});
        steps.done("walk");
      }
      if (found) return dialog_failure(DialogFailure::ambiguous, kManyFileManagerWindows);
      const std::string name = walker.name(window);
      auto tab = current_file_manager_tab(tabs, name, nautilus);
      if (!tab) return std::unexpected(tab.error());
      std::optional<std::string> folder;
      // The titles of the process's windows are read only where they tell windows apart.
      if (nautilus && nautilus_windows)
        folder = nautilus_folder_from_windows(
            *nautilus_windows, name,
            nautilus_windows->size() > 1 ? windows_titled(loop, bus, app.windows, name) : 1);
      else if (!nautilus && *tab)
        folder = dolphin_tab_folder(loop, bus, **tab, app.pid, deadline);
      steps.done("folder");
      found = FileManagerCapture{FileManagerTarget{window, name, app.pid, std::move(*tab), *kind},
                                 std::move(folder)};
    }
  }
  if (walk_rest) walk_rest_beside(*walk_rest, deadline);
  return found;
}

std::expected<std::optional<FileManagerCapture>, DialogError> capture_file_manager_window(Deadline deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero())
    return dialog_failure(DialogFailure::timed_out, kFileManagerCaptureTimedOut);
  return run_on_fresh_loop<std::optional<FileManagerCapture>>(
      left, kFileManagerCaptureTimedOut,
      [&](atspi::Loop& loop) -> std::expected<std::optional<FileManagerCapture>, DialogError> {
        const Clock::time_point started = Clock::now();
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return accessibility_failure(bus.error());
        CaptureTrace trace{{"bus", Clock::now() - started}};
        auto captured = capture_file_manager_window(loop, **bus, deadline,
                                                    static_cast<std::uint32_t>(::getpid()), &trace);
        desktop_log("[CTX-CAPTURE] file manager " + trace_text(trace));
        return captured;
      });
}

std::expected<std::optional<FileManagerTarget>, DialogError> capture_original_file_manager(
    Deadline deadline) {
  auto captured = capture_file_manager_window(deadline);
  if (!captured) return std::unexpected(captured.error());
  if (!*captured) return std::nullopt;
  return std::move((*captured)->window);
}

Awaited<FileManagerCapture> capture_original_file_manager_operation(Deadline deadline) {
  auto captured = co_await run_beside<std::optional<FileManagerCapture>>(
      [deadline] { return capture_file_manager_window(deadline); });
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  if (!*captured) co_return dialog_failure(DialogFailure::not_found, kNoActiveFileManager);
  co_return std::move(**captured);
}

}  // namespace vandrelle::desktop::context_dialog
