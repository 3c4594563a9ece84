#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <variant>

#include <gio/gio.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin/dolphin_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/files_entry_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/core/context/file_manager.hpp"
#include "desktop/core/desktop_entry.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

constexpr std::uint32_t kStateSelected = 23;

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// The process that owns the window's bus name now. A bus name is never handed out twice while the
// bus lives, so a window that answers under its recorded name and process is the captured one.
std::optional<std::uint32_t> window_process(atspi::Loop& loop, atspi::Connection& bus,
                                            const std::string& window) {
  const auto ref = AccessibleRef::from_key(window);
  if (!ref || !g_dbus_is_name(ref->bus_name.c_str())) return std::nullopt;
  auto r = loop.call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", ref->bus_name.c_str()),
                     G_VARIANT_TYPE("(u)"));
  loop.wait();
  if (!*r) return std::nullopt;
  guint32 pid = 0;
  g_variant_get((*r)->get(), "(u)", &pid);
  return pid;
}

}  // namespace

std::expected<std::string, DialogError> target_directory_of(std::string_view path, bool select_target) {
  if (!select_target) return std::string(path);
  const std::size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos)
    return dialog_failure(DialogFailure::invalid_target, kNoParentDirectory);
  const std::string parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  if (!valid_utf8(parent)) return dialog_failure(DialogFailure::invalid_target, kNoParentDirectory);
  return parent;
}

std::expected<std::string, DialogError> selection_item_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || !valid_utf8(name))
    return dialog_failure(DialogFailure::invalid_target, kInvalidSelectionName);
  return std::string(name);
}

std::expected<std::string, DialogError> resolve_target_directory(atspi::Loop& loop, atspi::Connection& bus,
                                                                 DialogAccess& window,
                                                                 const FileManagerTarget& original,
                                                                 std::string_view path, bool select_target) {
  if (window.is_gone(original.window)) return dialog_failure(DialogFailure::gone, kFileManagerClosed);
  if (original.pid != 0 && window_process(loop, bus, original.window) != original.pid)
    return dialog_failure(DialogFailure::gone, kFileManagerClosed);
  auto directory = target_directory_of(path, select_target);
  if (!directory) return directory;
  std::error_code ec;
  if (!std::filesystem::is_directory(*directory, ec))
    return dialog_failure(DialogFailure::invalid_target, kDirectoryGone);
  return directory;
}

bool tab_is_current(DialogAccess& window, const std::string& tab) {
  return window.has_state(tab, kStateSelected) || window.has_state(tab, kStateFocused);
}

std::expected<void, DialogError> verify_original_focus(DialogAccess& window,
                                                       const FileManagerTarget& original) {
  if (!window.has_state(original.window, kStateActive))
    return dialog_failure(DialogFailure::keys_refused, kFileManagerLostFocus);
  if (original.tab && !tab_is_current(window, *original.tab))
    return dialog_failure(DialogFailure::gone, kFileManagerTabNotSelected);
  return {};
}

std::expected<void, DialogError> press_in_original(DialogAccess& window, KeyInput& keys,
                                                   const FileManagerTarget& original,
                                                   std::span<const std::uint32_t> chord,
                                                   const std::optional<std::string>& field,
                                                   bool& keyboard_failed) {
  if (auto focus = verify_original_focus(window, original); !focus) return focus;
  auto sent = press_when_safe(window, keys, chord, field);
  if (sent) return {};
  if (!sent.error().refused) keyboard_failed = true;
  return std::unexpected(sent.error().error);
}

namespace {

// GNOME Files within its 6 s, on an open connection.
std::expected<void, DialogError> show_in_files(atspi::Loop& loop, atspi::Connection& bus, Deadline route_end,
                                               const FileManagerTarget& original, const std::string& path,
                                               bool select_target) {
  AtspiDialogAccess window(loop, bus, original.window);
  auto directory = resolve_target_directory(loop, bus, window, original, path, select_target);
  if (!directory) return std::unexpected(directory.error());
  std::optional<std::string> item;
  if (select_target) {
    auto name = selection_item_name(path);
    if (!name) return std::unexpected(name.error());
    item = std::move(*name);
  }
  // GNOME Files built with GTK 4 gives its widgets no ids but offers its window's actions: it is
  // driven through its location entry and Return, holding the keyboard session like every
  // key-sending operation. A window that does not offer them gets the GTK 3 route, which needs no key.
  const std::vector<std::string> actions = window.action_names(original.window);
  if (std::find(actions.begin(), actions.end(), kFilesEnterLocation) == actions.end())
    return navigate_nautilus(loop, bus, route_end, FilesWindow{original.window, original.tab, original.pid},
                             *directory, item);
  return with_keyboard_session(route_end, original.pid, [&](KeyInput& keys) {
    return navigate_files_by_entry(route_end, window, keys, original, *directory, item);
  });
}

// Dolphin with the keyboard session held: the session first (so that its lock orders this
// against every other keyboard-driven operation), then the checks, then the window.
std::expected<void, DialogError> show_in_dolphin(atspi::Loop& loop, atspi::Connection& bus, Deadline deadline,
                                                 const FileManagerTarget& original, const std::string& path,
                                                 bool select_target) {
  return with_keyboard_session(
      deadline, original.pid, [&](KeyInput& keys) -> std::expected<void, DialogError> {
        AtspiDialogAccess window(loop, bus, original.window);
        auto directory = resolve_target_directory(loop, bus, window, original, path, select_target);
        if (!directory) return std::unexpected(directory.error());
        return navigate_dolphin(
            deadline, window, keys, original, *directory, path, select_target,
            [&](const std::string& file) { return select_in_active_dolphin(original.pid, file, deadline); });
      });
}

}  // namespace

std::expected<void, DialogError> select_in_file_manager(Deadline deadline, const FileManagerTarget& original,
                                                        const std::string& path, bool select_target) {
  // Only the two file managers whose windows are known are driven: keys sent to a window whose
  // location bar is not known could land anywhere in it.
  const bool files = original.application_id == "nautilus";
  if (!files && original.application_id != "dolphin")
    return dialog_failure(DialogFailure::unsupported, kUnsupportedOriginal);
  const Deadline now = Clock::now();
  if (now >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
  // GNOME Files has 6 s of its own; when the caller's deadline comes sooner, its text is the answer.
  // Dolphin runs until the caller's deadline.
  const bool caller_first = !files || deadline < now + kFilesRouteLimit;
  const Deadline route_end = caller_first ? deadline : now + kFilesRouteLimit;
  const std::string_view route_timed_out = caller_first ? kOriginalNavigationTimedOut : kFilesTooSlow;
  auto done = run_on_fresh_loop<std::monostate>(
      route_end - now, route_timed_out, [&](atspi::Loop& loop) -> std::expected<std::monostate, DialogError> {
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return accessibility_failure(bus.error());
        auto shown = files ? show_in_files(loop, **bus, route_end, original, path, select_target)
                           : show_in_dolphin(loop, **bus, route_end, original, path, select_target);
        if (!shown) return std::unexpected(shown.error());
        return std::monostate{};
      });
  // A wait that saw the route's end itself answers the same as the route's timer, whichever of
  // the two noticed first.
  if (!done && done.error().message == kRequestTimedOut && Clock::now() >= route_end)
    return dialog_failure(DialogFailure::timed_out, route_timed_out);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, DialogError> navigate_original_file_manager(const FileManagerTarget& original,
                                                                std::string_view path, bool select_target) {
  const auto local = file_uri_to_path(path);
  if (!local) return dialog_failure(DialogFailure::invalid_target, kInvalidLocalPath);
  return select_in_file_manager(Clock::now() + kOriginalNavigationBudget, original, *local, select_target);
}

std::expected<bool, DialogError> show_in_original_file_manager(const ContextCapture& capture,
                                                               const std::string& path, bool reveal) {
  const auto* target = std::get_if<FileManagerContextTarget>(&capture.target);
  // Only a window recorded for GNOME Files or Dolphin is driven here; anything else keeps the
  // caller's route.
  if (!target || !target->window) return false;
  const std::string& id = target->window->application_id;
  if (id != "nautilus" && id != "dolphin") return false;
  auto shown = navigate_original_file_manager(*target->window, path, reveal);
  if (!shown)
    return dialog_failure(shown.error().code, std::string(kContextTargetFailed) + shown.error().message);
  return true;
}

void install_file_manager_handoff() {
  ContextSessionServices services = context_session_services();
  services.open_with_file_manager = [](const ContextCapture& capture, const std::string& path,
                                       bool reveal) -> std::expected<bool, DesktopError> {
    auto shown = show_in_original_file_manager(capture, path, reveal);
    if (!shown) return std::unexpected(desktop_error_of(shown.error()));
    if (*shown) return true;
    return context::open_with_file_manager(
        capture, path,
        reveal ? context::ContextItemAction::SelectTarget : context::ContextItemAction::NavigateToTarget);
  };
  set_context_session_services(std::move(services));
}

}  // namespace vandrelle::desktop::context_dialog
