#include "desktop/context_dialog/linux/active_windows.hpp"

#include <memory>

#include <gio/gio.h>

#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Slot = std::shared_ptr<atspi::CallResult>;

struct Probe {
  Slot pid, name, windows;
};

struct WindowRead {
  std::size_t app = 0;
  AccessibleRef window;
  Slot state, role;
};

}  // namespace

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
    if (!pid || *pid == own_pid || !*probes[i].windows) continue;
    ActiveApplication app{applications[i],
                          *pid,
                          atspi::string_of(*probes[i].name),
                          atspi::refs_of(probes[i].windows->value().get()),
                          0,
                          {}};
    for (const AccessibleRef& window : app.windows)
      reads.push_back({found.size(), window,
                       loop.call(bus.get(), window.bus_name, window.path, atspi::kAccessible, "GetState",
                                 nullptr, G_VARIANT_TYPE("(au)"), kWindowReadLimit),
                       loop.call(bus.get(), window.bus_name, window.path, atspi::kAccessible, "GetRole",
                                 nullptr, G_VARIANT_TYPE("(u)"), kWindowReadLimit)});
    found.push_back(std::move(app));
  }
  loop.wait();

  for (const WindowRead& read : reads) {
    const auto role = atspi::u32_of(*read.role);
    if (!role || *role == kRoleFrame) ++found[read.app].frames;
    if (!*read.state) continue;
    const auto words = atspi::state_words(read.state->value().get());
    if (atspi::has_state(words, atspi::State::active) || atspi::has_state(words, atspi::State::focused))
      found[read.app].active.push_back({read.window, role.value_or(0)});
  }
  // The shell's panel reports itself active beside the user's window; it is never the one meant.
  std::erase_if(found,
                [](const ActiveApplication& app) { return app.active.empty() || app.name == "gnome-shell"; });
  return found;
}

}  // namespace vandrelle::desktop::context_dialog
