#include "desktop/context_dialog/linux/file_manager/original_capture.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gio/gio.h>
#include <unistd.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/linux/file_manager/identity.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"  // kStateFocused
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRolePageTab = 37, kStateSelected = 23;
constexpr auto kOperationPoll = 10ms;

struct Application {
  std::string node;
  std::uint32_t pid = 0;
  std::string name;
};

// The application's process and name, both within 250 ms; none when either is missing, so that
// one unresponsive application costs the capture no more than that.
std::optional<Application> probe_application(atspi::Loop& loop, atspi::Connection& bus,
                                             const std::string& app) {
  const auto ref = AccessibleRef::from_key(app);
  if (!ref || !g_dbus_is_name(ref->bus_name.c_str())) return std::nullopt;
  auto pid = loop.call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", ref->bus_name.c_str()),
                       G_VARIANT_TYPE("(u)"), kApplicationProbeLimit);
  auto name = loop.get_property(bus.get(), ref->bus_name, ref->path, atspi::kAccessible, "Name",
                                kApplicationProbeLimit);
  loop.wait();
  if (!*pid) return std::nullopt;
  Application out{app, 0, atspi::string_of(*name)};
  g_variant_get((*pid)->get(), "(u)", &out.pid);
  return out;
}

// The application's windows that report ACTIVE or FOCUSED, in child order; each state read has
// 250 ms, and one that fails counts as not active.
std::vector<std::string> active_windows(atspi::Loop& loop, atspi::Connection& bus, AtspiDialogAccess& access,
                                        const std::string& app) {
  std::vector<std::string> windows = access.children(app);
  std::vector<std::shared_ptr<atspi::CallResult>> states;
  for (const std::string& window : windows) {
    const auto ref = AccessibleRef::from_key(window);
    states.push_back(loop.call(bus.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetState", nullptr,
                               G_VARIANT_TYPE("(au)"), kApplicationProbeLimit));
  }
  loop.wait();
  std::vector<std::string> active;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!*states[i]) continue;
    const auto words = atspi::state_words(states[i]->value().get());
    if (atspi::has_state(words, atspi::State::active) || atspi::has_state(words, atspi::State::focused))
      active.push_back(windows[i]);
  }
  return active;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> current_file_manager_tab(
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
  if (current.size() > 1) return std::unexpected(std::string(kFileManagerTabAmbiguous));
  if (current.size() == 1) return current.front()->node;
  if (tabs.empty()) return std::nullopt;
  if (tabs.size() == 1) return tabs.front().node;
  return std::unexpected(std::string(kFileManagerTabAmbiguous));
}

std::expected<std::optional<FileManagerTarget>, std::string> capture_original_file_manager(
    atspi::Loop& loop, atspi::Connection& bus, Deadline deadline, std::uint32_t own_pid) {
  AtspiDialogAccess access(loop, bus,
                           std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
  std::optional<FileManagerTarget> found;
  for (const std::string& app : access.children(access.window())) {
    if (Clock::now() >= deadline) return std::unexpected(std::string(kRequestTimedOut));
    const auto probed = probe_application(loop, bus, app);
    if (!probed || probed->pid == own_pid) continue;
    // Both the name and the executable: any program may call itself "nautilus", and the path
    // written into its window later would go wherever that program sends it.
    const auto kind = file_manager_identity_of(probed->name, probed->pid);
    if (!kind) continue;
    for (const std::string& window : active_windows(loop, bus, access, app)) {
      AtspiDialogAccess walker(loop, bus, window);
      auto nodes = walker.snapshot(deadline);
      if (!nodes) return std::unexpected(nodes.error());
      if (recognize_file_dialog(*nodes)) continue;
      if (found) return std::unexpected(std::string(kManyFileManagerWindows));
      std::vector<WalkedTab> tabs;
      for (const DialogNode& n : *nodes)
        if (n.role == kRolePageTab)
          tabs.push_back({n.node, n.name, walker.has_state(n.node, kStateSelected),
                          walker.has_state(n.node, kStateFocused)});
      const std::string name = walker.name(window);
      auto tab = current_file_manager_tab(tabs, name, *kind == "nautilus");
      if (!tab) return std::unexpected(tab.error());
      found = FileManagerTarget{window, name, probed->pid, std::move(*tab), *kind};
    }
  }
  return found;
}

std::expected<std::optional<FileManagerTarget>, std::string> capture_original_file_manager(
    Deadline deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(std::string(kFileManagerCaptureTimedOut));
  return atspi::run_with_deadline<std::optional<FileManagerTarget>>(
      left, kFileManagerCaptureTimedOut,
      [&](atspi::Loop& loop) -> std::expected<std::optional<FileManagerTarget>, std::string> {
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return std::unexpected(bus.error().message);
        return capture_original_file_manager(loop, **bus, deadline, static_cast<std::uint32_t>(::getpid()));
      });
}

Awaited<FileManagerTarget> capture_original_file_manager_operation(Deadline deadline) {
  using Result = std::expected<std::optional<FileManagerTarget>, std::string>;
  struct Shared {
    std::mutex mu;
    std::optional<Result> result;
  };
  auto shared = std::make_shared<Shared>();
  // The thread ends by the deadline on its own (every call it makes is bounded by it), so it can
  // be left to finish when the run time gives up waiting first.
  std::thread([shared, deadline] {
    Result r = capture_original_file_manager(deadline);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
  }).detach();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->result) {
        Result r = std::move(*shared->result);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!*r) co_return std::unexpected(std::string(kNoActiveFileManager));
        co_return std::move(**r);
      }
    }
    timer.expires_after(kOperationPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vandrelle::desktop::context_dialog
