#include "desktop/context_chain/dialog_walk.hpp"

#include <memory>
#include <unordered_set>

#include <gio/gio.h>
#include <unistd.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_chain {

namespace {

using namespace std::chrono_literals;
using context_dialog::DialogNode;

constexpr auto kWindowReadLimit = 250ms;

}  // namespace

std::expected<WalkedTree, std::string> walk_accessible_tree(atspi::Loop& loop, atspi::Connection& bus,
                                                            const AccessibleRef& root,
                                                            context_dialog::Deadline deadline) {
  auto walked = context_dialog::walk_levels(loop, bus, root, deadline, kWalkNodeLimit);
  if (!walked) return std::unexpected(walked.error());
  return WalkedTree{std::move(walked->nodes), walked->hit_node_limit};
}

std::vector<AccessibleRef> list_active_windows(atspi::Loop& loop, atspi::Connection& bus,
                                               const AccessibleRef& application) {
  auto listed = loop.call(bus.get(), application.bus_name, application.path, atspi::kAccessible,
                          "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), kWindowReadLimit);
  loop.wait();
  if (!*listed) return {};
  std::vector<AccessibleRef> active;
  for (const AccessibleRef& window : atspi::refs_of(listed->value().get())) {
    auto state = loop.call(bus.get(), window.bus_name, window.path, atspi::kAccessible, "GetState", nullptr,
                           G_VARIANT_TYPE("(au)"), kWindowReadLimit);
    loop.wait();
    if (!*state) continue;
    const auto words = atspi::state_words(state->value().get());
    if (atspi::has_state(words, atspi::State::active) || atspi::has_state(words, atspi::State::focused))
      active.push_back(window);
  }
  if (active.empty()) return active;
  auto name = loop.get_property(bus.get(), application.bus_name, application.path, atspi::kAccessible, "Name",
                                kWindowReadLimit);
  loop.wait();
  if (atspi::string_of(*name) == "gnome-shell") return {};
  return active;
}

std::expected<std::optional<context_dialog::CapturedFileDialog>, std::string> find_active_file_dialog(
    context_dialog::Deadline deadline, std::uint64_t own_pid) {
  using Found = std::optional<context_dialog::CapturedFileDialog>;
  const auto left = deadline - context_dialog::Clock::now();
  if (left <= context_dialog::Clock::duration::zero())
    return std::unexpected(std::string(context_dialog::kRequestTimedOut));
  return atspi::run_with_deadline<Found>(
      left, context_dialog::kRequestTimedOut, [&](atspi::Loop& loop) -> std::expected<Found, std::string> {
        (void)atspi::ensure_accessibility_enabled(loop);
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return std::unexpected(bus.error().message);
        auto apps = loop.call((*bus)->get(), std::string(atspi::kRegistryName), std::string(atspi::kRootPath),
                              atspi::kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
        loop.wait();
        const std::vector<AccessibleRef> applications =
            *apps ? atspi::refs_of(apps->value().get()) : std::vector<AccessibleRef>{};
        Found found;
        for (const AccessibleRef& app : applications) {
          if (context_dialog::Clock::now() >= deadline)
            return std::unexpected(std::string(context_dialog::kRequestTimedOut));
          if (!g_dbus_is_name(app.bus_name.c_str())) continue;
          auto pid = loop.call((*bus)->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               g_variant_new("(s)", app.bus_name.c_str()), G_VARIANT_TYPE("(u)"));
          loop.wait();
          const auto pid_number = atspi::u32_of(*pid);
          if (!pid_number || *pid_number == own_pid) continue;
          for (const AccessibleRef& window : list_active_windows(loop, **bus, app)) {
            auto walked = walk_accessible_tree(loop, **bus, window, deadline);
            if (!walked) return std::unexpected(walked.error());
            switch (context_dialog::classify_walked_window(walked->nodes, walked->hit_node_limit)) {
              case context_dialog::WalkedWindow::not_a_dialog:
                continue;
              case context_dialog::WalkedWindow::too_large:
                return std::unexpected(std::string(context_dialog::kTreeTooLarge));
              case context_dialog::WalkedWindow::file_dialog:
                break;
            }
            if (found) return std::unexpected(std::string(kSecondDialog));
            auto title =
                loop.get_property((*bus)->get(), window.bus_name, window.path, atspi::kAccessible, "Name");
            loop.wait();
            found = context_dialog::CapturedFileDialog{window.key(), atspi::string_of(*title), *pid_number};
          }
        }
        return found;
      });
}

void install_dialog_capture() {
  context_dialog::DialogOperations ops = context_dialog::dialog_operations();
  ops.capture_file_dialog = [](context_dialog::Deadline deadline)
      -> context_dialog::Awaited<std::optional<context_dialog::FoundFileDialog>> {
    auto dialog = find_active_file_dialog(deadline, static_cast<std::uint64_t>(::getpid()));
    if (!dialog) co_return std::unexpected(dialog.error());
    if (!*dialog) co_return std::optional<context_dialog::FoundFileDialog>();
    auto locations = context_dialog::list_file_manager_locations(deadline);
    if (!locations) co_return std::unexpected(locations.error());
    co_return context_dialog::FoundFileDialog{std::move(**dialog), std::move(*locations)};
  };
  context_dialog::set_dialog_operations(std::move(ops));
}

}  // namespace vandrelle::desktop::context_chain
