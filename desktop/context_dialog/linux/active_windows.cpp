/*
 * Finds which applications own the window in use by querying the accessibility registry and then
 * every listed program over D-Bus. Calls are queued on the caller's loop and their slots are read
 * only after the wait() that follows, so each round must finish before the next is built from it.
 * A process-wide record of the pressed-over window, set and cleared by KeyPressWindowScope under a
 * mutex, supplies a fallback match by process and title when a program reports nothing active.
 */
#include "desktop/context_dialog/linux/active_windows.hpp"

#include <memory>
#include <mutex>

#include <gio/gio.h>

#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Slot = std::shared_ptr<atspi::CallResult>;

struct Probe {
  Slot pid, name, windows;
};

// One window's pending answers. `app` is the owner's index in `found`, not in the registry's list,
// since skipped applications leave no entry there.
struct WindowRead {
  std::size_t app = 0;
  AccessibleRef window;
  Slot state, role;
};

// The generation tells a scope whether the stored window is still its own.
struct PressedWindow {
  std::mutex mu;
  std::uint64_t generation = 0;          // guarded by mu
  std::optional<KeyPressWindow> window;  // guarded by mu
};
PressedWindow& pressed_window() {
  static PressedWindow* held = new PressedWindow;  // never destroyed: capture threads are detached
  return *held;
}

// Returns a copy, so the lock is not held during the bus calls that follow.
std::optional<KeyPressWindow> current_key_press_window() {
  PressedWindow& p = pressed_window();
  std::lock_guard lock(p.mu);
  return p.window;
}

// The pressed-over window's process reports no active window: its windows named like the pressed
// one are taken as active (one round of calls, for that application's windows alone).
void take_pressed_window(atspi::Loop& loop, atspi::Connection& bus, std::vector<ActiveApplication>& found,
                         const std::vector<std::vector<std::uint32_t>>& roles) {
  const std::optional<KeyPressWindow> pressed = current_key_press_window();
  // An empty title would match windows that have no name or whose name could not be read.
  if (!pressed || pressed->title.empty()) return;
  for (std::size_t a = 0; a < found.size(); ++a) {
    ActiveApplication& app = found[a];
    // What an application reports itself takes precedence; the title match only fills an empty
    // list.
    if (app.pid != pressed->pid || !app.active.empty()) continue;
    std::vector<Slot> names;
    for (const AccessibleRef& window : app.windows)
      names.push_back(loop.get_property(bus.get(), window.bus_name, window.path, atspi::kAccessible, "Name",
                                        kWindowReadLimit));
    loop.wait();
    for (std::size_t w = 0; w < app.windows.size(); ++w)
      if (*names[w] && atspi::string_of(*names[w]) == pressed->title)
        app.active.push_back({app.windows[w], roles[a][w]});
  }
}

}  // namespace

KeyPressWindowScope::KeyPressWindowScope(std::optional<KeyPressWindow> window) {
  PressedWindow& p = pressed_window();
  std::lock_guard lock(p.mu);
  generation_ = ++p.generation;
  p.window = std::move(window);
}

KeyPressWindowScope::~KeyPressWindowScope() {
  PressedWindow& p = pressed_window();
  std::lock_guard lock(p.mu);
  // With overlapping presses, the first scope holds generation 1 and the second 2. When the first
  // ends it sees 2, not 1, and leaves the newer window in place.
  if (p.generation == generation_) p.window.reset();
}

std::vector<ActiveApplication> survey_active_applications(atspi::Loop& loop, atspi::Connection& bus,
                                                          std::uint64_t own_pid) {
  auto listed = loop.call(bus.get(), std::string(atspi::kRegistryName), std::string(atspi::kRootPath),
                          atspi::kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
  loop.wait();
  if (!*listed) return {};
  std::vector<AccessibleRef> applications;
  for (AccessibleRef& app : atspi::refs_of(listed->value().get()))
    if (g_dbus_is_name(app.bus_name.c_str())) applications.push_back(std::move(app));

  std::vector<Probe> probes;
  for (const AccessibleRef& app : applications)
    probes.push_back(
        {loop.call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus_name.c_str()),
                   G_VARIANT_TYPE("(u)"), kWindowReadLimit),
         loop.get_property(bus.get(), app.bus_name, app.path, atspi::kAccessible, "Name", kWindowReadLimit),
         loop.call(bus.get(), app.bus_name, app.path, atspi::kAccessible, "GetChildren", nullptr,
                   G_VARIANT_TYPE("(a(so))"), kWindowReadLimit)});
  loop.wait();

  std::vector<ActiveApplication> found;
  std::vector<WindowRead> reads;
  for (std::size_t i = 0; i < applications.size(); ++i) {
    const auto pid = atspi::u32_of(*probes[i].pid);
    // A failed name read is tolerated, but without a process or a window list the application is
    // dropped.
    if (!pid || *pid == own_pid || !*probes[i].windows) continue;
    ActiveApplication app{applications[i],
                          *pid,
                          atspi::string_of(*probes[i].name),
                          atspi::refs_of(probes[i].windows->value().get()),
                          0,
                          {}};
    // found.size() is the index this application gets from the push_back below. If the second of
    // three applications was skipped, the third is stored at index 1.
    for (const AccessibleRef& window : app.windows)
      reads.push_back({found.size(), window,
                       loop.call(bus.get(), window.bus_name, window.path, atspi::kAccessible, "GetState",
                                 nullptr, G_VARIANT_TYPE("(au)"), kWindowReadLimit),
                       loop.call(bus.get(), window.bus_name, window.path, atspi::kAccessible, "GetRole",
                                 nullptr, G_VARIANT_TYPE("(u)"), kWindowReadLimit)});
    found.push_back(std::move(app));
  }
  loop.wait();

  std::vector<std::vector<std::uint32_t>> roles(found.size());
  for (const WindowRead& read : reads) {
    const auto role = atspi::u32_of(*read.role);
    // Pushed before the state check can skip the window, with 0 for an unreadable role, so that
    // roles[a][w] always belongs to app.windows[w].
    roles[read.app].push_back(role.value_or(0));
    if (!role || *role == kRoleFrame) ++found[read.app].frames;
    if (!*read.state) continue;
    const auto words = atspi::state_words(read.state->value().get());
    if (atspi::has_state(words, atspi::State::active) || atspi::has_state(words, atspi::State::focused))
      found[read.app].active.push_back({read.window, role.value_or(0)});
  }
  // Must run before the erase below, which would remove the very applications it can rescue and
  // shift the indices that `roles` shares with `found`.
  take_pressed_window(loop, bus, found, roles);
  // The shell's panel reports itself active beside the user's window; it is never the one meant.
  std::erase_if(found,
                [](const ActiveApplication& app) { return app.active.empty() || app.name == "gnome-shell"; });
  return found;
}

}  // namespace vandrelle::desktop::context_dialog
