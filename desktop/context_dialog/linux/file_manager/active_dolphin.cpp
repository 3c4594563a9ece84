/*
 * Finds the folder shown in the active Dolphin window and opens a path in such a window, both
 * through the session bus. The lookup asks the window for its current URL; failing that, it
 * gathers candidate folders from the location bars in the accessibility tree and from the recent
 * locations, keeps those the window reports open and lets the window title choose between them.
 * `active_dolphin_folder` runs this on a separate thread so that it can stop waiting early. One
 * absolute deadline bounds the steps of a lookup, and a choice that stays unclear is returned as
 * an error rather than guessed.
 */
#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"
#include "desktop/core/desktop_entry.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, DialogError>;

// Trailing slashes are dropped first: "/data/docs/" gives "docs". The root "/" gives an empty
// string, which the title match has to skip, since every title starts with an empty string.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Accepts a string wrapped in a one-element tuple, the form of a method reply, as well as a bare
// string; other types give nothing. The text is borrowed from the variant, so it is copied before
// the caller releases the reply.
std::optional<std::string> text_of(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(value, "(&s)", &text);
    return std::string(text);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return std::string(g_variant_get_string(value, nullptr));
  return std::nullopt;
}

// A failed call, a reply of another type and a plain false all count as no, so a window that does
// not answer is passed over like an inactive one.
bool answered_true(const std::expected<OwnedVariant, DialogError>& reply) {
  if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(b)"))) return false;
  gboolean yes = FALSE;
  g_variant_get(reply->get(), "(b)", &yes);
  return yes == TRUE;
}

constexpr std::uint32_t kRoleCheckBox = 7, kRoleComboBox = 11, kRoleList = 31, kRoleMenu = 33,
                        kRoleMenuBar = 34, kRolePopupMenu = 41, kRolePushButton = 43, kRoleTable = 55,
                        kRoleTree = 65, kRoleTreeTable = 66;
// Compared only between levels, so a level once begun is finished: with 1990 nodes walked, a next
// level of 500 is still read in full.
constexpr std::size_t kBarWalkLimit = 2000;

// A node refused here still counts among its siblings in `collect_bars`; only its own children
// stay unread.
bool walk_enters(std::uint32_t role) {
  for (std::uint32_t skipped :
       {kRoleList, kRoleMenu, kRoleMenuBar, kRolePopupMenu, kRoleTable, kRoleTree, kRoleTreeTable})
    if (role == skipped) return false;
  return true;
}

// The bars among one level's children lists: each list is a node's children in order.
struct WalkedNode {
  std::uint32_t role = 0;
  std::string name;
};
// A bar is recognised by the order of siblings: a combo box somewhere before a check box, then
// push buttons directly after that check box. Combo box, check box, button "data", button "docs",
// text gives {"data", "docs"}. A check box with no combo box before it is ignored, and the first
// unnamed button or other role ends the run.
void collect_bars(const std::vector<WalkedNode>& children, std::vector<std::vector<std::string>>& bars) {
  bool combo = false;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].role == kRoleComboBox) combo = true;
    if (children[i].role != kRoleCheckBox || !combo) continue;
    std::vector<std::string> names;
    for (std::size_t k = i + 1; k < children.size() && children[k].role == kRolePushButton; ++k) {
      if (children[k].name.empty()) break;
      names.push_back(children[k].name);
    }
    if (!names.empty()) bars.push_back(std::move(names));
  }
}

std::vector<std::vector<std::string>> walk_location_bars(atspi::Loop& loop, atspi::Connection& bus,
                                                         std::uint32_t pid) {
  std::vector<std::vector<std::string>> bars;
  AtspiDialogAccess registry(loop, bus,
                             std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
  std::vector<AccessibleRef> level;
  for (const std::string& app : registry.children(registry.window())) {
    const auto ref = AccessibleRef::from_key(app);
    // GLib treats a malformed bus name as a programming error, so such references are dropped
    // before a call is made.
    if (!ref || !g_dbus_is_name(ref->bus_name.c_str())) continue;
    auto owner = loop.call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", ref->bus_name.c_str()),
                           G_VARIANT_TYPE("(u)"));
    loop.wait();
    // An application whose process id could not be read does not match, because an empty optional
    // never equals `pid`.
    if (atspi::u32_of(*owner) == pid) level.push_back(*ref);
  }
  std::size_t walked = 0;
  // A level at a time, every call of a level in flight at once.
  while (!level.empty() && walked < kBarWalkLimit) {
    std::vector<std::shared_ptr<atspi::CallResult>> kids;
    for (const AccessibleRef& node : level)
      kids.push_back(loop.call(bus.get(), node.bus_name, node.path, atspi::kAccessible, "GetChildren",
                               nullptr, G_VARIANT_TYPE("(a(so))")));
    // A failed wait ends the walk but keeps the bars found on earlier levels.
    if (!loop.wait()) break;
    // `lists` and `reads` are matched by index below, so a node whose call failed must still add
    // an empty list.
    std::vector<std::vector<AccessibleRef>> lists;
    for (const auto& reply : kids)
      lists.push_back(*reply ? atspi::refs_of((*reply)->get()) : std::vector<AccessibleRef>{});
    struct Read {
      std::shared_ptr<atspi::CallResult> role, name;
    };
    std::vector<std::vector<Read>> reads;
    for (const auto& list : lists) {
      reads.emplace_back();
      for (const AccessibleRef& child : list)
        reads.back().push_back(
            {loop.call(bus.get(), child.bus_name, child.path, atspi::kAccessible, "GetRole", nullptr,
                       G_VARIANT_TYPE("(u)")),
             loop.get_property(bus.get(), child.bus_name, child.path, atspi::kAccessible, "Name")});
    }
    if (!loop.wait()) break;
    std::vector<AccessibleRef> next;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      std::vector<WalkedNode> children;
      for (std::size_t c = 0; c < lists[l].size(); ++c) {
        // A child with an unreadable role keeps its place as role 0, so it still interrupts a run
        // of buttons, but the walk does not descend into it.
        const std::uint32_t role = atspi::u32_of(*reads[l][c].role).value_or(0);
        children.push_back({role, atspi::string_of(*reads[l][c].name)});
        if (role != 0 && walk_enters(role) && !lists[l][c].is_null()) next.push_back(lists[l][c]);
      }
      walked += children.size();
      collect_bars(children, bars);
    }
    level = std::move(next);
  }
  return bars;
}

// The first window that reports itself active settles the result, even when its folder cannot be
// determined; no later window is tried. A service that fails to answer introspection is skipped,
// while failing to list the bus names ends the lookup.
Result list_dolphin_windows(GDBusConnection* bus, Clock::time_point deadline, GCancellable* cancel) {
  const auto service_pid = [&](const std::string& service) -> std::uint32_t {
    auto reply = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", service.c_str()), "(u)",
                          deadline, cancel);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply->get(), "(u)", &pid);
    return pid;
  };
  const std::string late(kDolphinLookupTimedOut);
  auto names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "ListNames", nullptr, "(as)", deadline, cancel, late);
  if (!names) return std::unexpected(names.error());
  GVariantIter* iter = nullptr;
  g_variant_get(names->get(), "(as)", &iter);
  std::vector<std::string> services;
  const gchar* name = nullptr;
  // Each name is lent from the `names` reply, so it is copied into `services`.
  while (g_variant_iter_next(iter, "&s", &name))
    if (is_dolphin_service(name)) services.emplace_back(name);
  g_variant_iter_free(iter);

  for (const std::string& service : services) {
    auto xml = bus_call(bus, service, "/dolphin", "org.freedesktop.DBus.Introspectable", "Introspect",
                        nullptr, "(s)", deadline, cancel, late);
    if (!xml) continue;
    const gchar* text = nullptr;
    g_variant_get(xml->get(), "(&s)", &text);
    for (const std::string& node : dolphin_window_nodes(text)) {
      const std::string path = "/dolphin/" + node;
      if (!answered_true(bus_call(bus, service, path, "org.kde.dolphin.MainWindow", "isActiveWindow", nullptr,
                                  "(b)", deadline, cancel, late)))
        continue;
      // The active window: its current URL when that is a local folder.
      std::optional<std::string> url;
      // Asked as a method first and read as a property only when that call fails. No reply type is
      // demanded, so `text_of` decides what is usable.
      if (auto reply = bus_call(bus, service, path, "org.kde.dolphin.MainWindow", "currentUrl", nullptr,
                                nullptr, deadline, cancel, late))
        url = text_of(reply->get());
      else if (auto prop = bus_property(bus, service, path, "org.kde.dolphin.MainWindow", "currentUrl",
                                        deadline, cancel))
        url = text_of(prop->get());
      // A URL that does not map to a local path falls through to the candidates below.
      if (url)
        if (auto local = file_uri_to_path(*url)) return *local;
      // Else the folders it may show (those its location bars name, then the recent ones of the
      // activity database, which only a Plasma session keeps) that it reports open, told apart by
      // its title.
      std::vector<std::string> candidates = dolphin_view_folders(service_pid(service), deadline);
      // Failing to read the recent locations is an error only when the bars gave no candidates
      // either.
      if (auto recent = read_dolphin_recent_locations(kRecentFolderRowsForActiveWindow))
        candidates.insert(candidates.end(), recent->begin(), recent->end());
      else if (candidates.empty())
        return std::unexpected(recent.error());
      std::vector<std::string> open;
      for (const std::string& folder : candidates) {
        // Running out of time must not fall through to the title match: a half-checked list
        // holding one folder would be accepted there as the only open one.
        if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
        // The bars and the recent locations can name the same folder. Kept twice, a single open
        // folder would look like two and end as ambiguous.
        if (std::find(open.begin(), open.end(), folder) != open.end()) continue;
        if (answered_true(bus_call(bus, service, path, "org.kde.dolphin.MainWindow", "isUrlOpen",
                                   g_variant_new("(s)", dolphin_folder_url(folder).c_str()), "(b)", deadline,
                                   cancel, late)))
          open.push_back(folder);
      }
      // Without a readable title it stays empty, and then only a single open folder can be picked.
      std::string title;
      if (auto value =
              bus_property(bus, service, path, "org.qtproject.Qt.QWidget", "windowTitle", deadline, cancel))
        title = text_of(value->get()).value_or("");
      return pick_dolphin_folder_for_title(open, title);
    }
  }
  return dialog_failure(DialogFailure::ambiguous, kNoActiveDolphinFolder);
}

}  // namespace

// Gives an empty list on failure as well, because the bars only supply candidates and the caller
// has another source. An unknown process (0) or a spent deadline returns before any accessibility
// connection is opened.
std::vector<std::vector<std::string>> dolphin_location_bars(std::uint32_t pid, Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (pid == 0 || left <= Clock::duration::zero()) return {};
  auto bars = run_on_fresh_loop<std::vector<std::vector<std::string>>>(
      left, kDolphinLookupTimedOut,
      [&](atspi::Loop& loop) -> std::expected<std::vector<std::vector<std::string>>, DialogError> {
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return accessibility_failure(bus.error());
        return walk_location_bars(loop, **bus, pid);
      });
  return bars ? std::move(*bars) : std::vector<std::vector<std::string>>{};
}

// The bars yield only button names, so known starting folders are supplied to turn them into
// paths: the home folder when set, the root and the saved places. The results are candidates in
// order of first appearance; whether a window really shows them is for the caller to check.
std::vector<std::string> dolphin_view_folders(std::uint32_t pid, Clock::time_point deadline) {
  std::vector<std::string> roots;
  if (const char* home = std::getenv("HOME"); home && *home) roots.emplace_back(home);
  roots.emplace_back("/");
  for (std::string& place : read_place_folders()) roots.push_back(std::move(place));
  std::vector<std::string> folders;
  for (const auto& bar : dolphin_location_bars(pid, deadline))
    for (std::string& folder : breadcrumb_folders(bar, roots))
      if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(std::move(folder));
  return folders;
}

// A single open folder is returned without looking at the title. Otherwise exactly one folder's
// last component must begin the title: with "/a/docs" and "/b/music" open, "docs - Dolphin" picks
// "/a/docs". An empty list is ambiguous too.
std::expected<std::string, DialogError> pick_dolphin_folder_for_title(const std::vector<std::string>& open,
                                                                      std::string_view title) {
  if (open.size() == 1) return open.front();
  std::optional<std::string> named;
  for (const std::string& folder : open) {
    const std::string last = last_component(folder);
    if (last.empty() || !title.starts_with(last)) continue;
    const std::string_view rest = title.substr(last.size());
    // The name must be the whole title or be followed by a spaced dash (em, hyphen or en).
    // Otherwise "docs" would also match the title "docs2 - Dolphin".
    if (!rest.empty() && !rest.starts_with(" \u2014 ") && !rest.starts_with(" - ") &&
        !rest.starts_with(" \u2013 "))
      continue;
    // A second match is refused, as with "/a/docs" and "/b/docs", which the title cannot tell
    // apart.
    if (named) return dialog_failure(DialogFailure::ambiguous, kNoActiveDolphinFolder);
    named = folder;
  }
  if (!named) return dialog_failure(DialogFailure::ambiguous, kNoActiveDolphinFolder);
  return *named;
}

// Opens `path` in the active window of process `pid` only. If none of its windows reports itself
// active, nothing is opened and the answer is ambiguous.
std::expected<void, DialogError> select_in_active_dolphin(std::uint32_t pid, const std::string& path,
                                                          Clock::time_point deadline) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  // The process's own name: a window object answering there belongs to the captured process.
  const std::string service = "org.kde.dolphin-" + std::to_string(pid);
  auto xml = bus_call(bus->get(), service, "/dolphin", "org.freedesktop.DBus.Introspectable", "Introspect",
                      nullptr, "(s)", deadline);
  if (!xml) return std::unexpected(xml.error());
  const gchar* text = nullptr;
  g_variant_get(xml->get(), "(&s)", &text);
  for (const std::string& node : dolphin_window_nodes(text)) {
    const std::string window = "/dolphin/" + node;
    if (!answered_true(bus_call(bus->get(), service, window, "org.kde.dolphin.MainWindow", "isActiveWindow",
                                nullptr, "(b)", deadline)))
      continue;
    const std::string url = dolphin_folder_url(path);
    // The "^as" format reads C strings up to a null pointer, so the array needs its terminator.
    // `url` is a named variable because its characters must stay alive until `g_variant_new` has
    // copied them.
    const gchar* files[] = {url.c_str(), nullptr};
    auto done = bus_call(bus->get(), service, window, "org.kde.dolphin.MainWindow", "openFiles",
                         g_variant_new("(^asb)", files, FALSE), nullptr, deadline);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  return dialog_failure(DialogFailure::ambiguous, kNoActiveDolphinFolder);
}

std::expected<std::string, DialogError> active_dolphin_folder(Clock::duration budget,
                                                              std::shared_ptr<std::atomic<bool>> cancel) {
  const Clock::time_point deadline = Clock::now() + budget;
  // The walk blocks on the bus; it runs beside this thread, which watches the flag and the
  // deadline and cancels whatever call is in flight once either decides.
  std::shared_ptr<GCancellable> stop(g_cancellable_new(), GUnref{});
  // The promise and the cancellable are shared with the thread because it can outlive this call:
  // after a cancellation or timeout its late result is stored unread.
  auto result = std::make_shared<std::promise<Result>>();
  auto future = result->get_future();
  try {
    std::thread([result, stop, deadline] {
      auto bus = session_bus();
      if (!bus) return result->set_value(std::unexpected(bus.error()));
      result->set_value(list_dolphin_windows(bus->get(), deadline, stop.get()));
    }).detach();
  } catch (const std::system_error&) {
    return dialog_failure(DialogFailure::timed_out, kDolphinLookupTimedOut);
  }
  for (;;) {
    // Checked before the flag and the deadline, so an answer that is already there wins over a
    // cancellation seen in the same round.
    if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return future.get();
    // Without a flag, only the result or the deadline ends the wait.
    if (cancel && cancel->load()) {
      g_cancellable_cancel(stop.get());
      return dialog_failure(DialogFailure::cancelled, kDolphinLookupCancelled);
    }
    if (Clock::now() >= deadline) {
      g_cancellable_cancel(stop.get());
      return dialog_failure(DialogFailure::timed_out, kDolphinLookupTimedOut);
    }
    // Returns early once the result arrives; otherwise a cancellation is noticed after about 25
    // ms.
    future.wait_for(std::chrono::milliseconds(25));
  }
}

}  // namespace vandrelle::desktop::context_dialog
