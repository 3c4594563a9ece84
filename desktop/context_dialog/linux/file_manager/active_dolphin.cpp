#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"
#include "desktop/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, std::string>;

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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

bool answered_true(const std::expected<OwnedVariant, std::string>& reply) {
  if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(b)"))) return false;
  gboolean yes = FALSE;
  g_variant_get(reply->get(), "(b)", &yes);
  return yes == TRUE;
}

Result list_dolphin_windows(GDBusConnection* bus, Clock::time_point deadline, GCancellable* cancel) {
  const std::string late(kDolphinLookupTimedOut);
  auto names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "ListNames", nullptr, "(as)", deadline, cancel, late);
  if (!names) return std::unexpected(names.error());
  GVariantIter* iter = nullptr;
  g_variant_get(names->get(), "(as)", &iter);
  std::vector<std::string> services;
  const gchar* name = nullptr;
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
      if (auto reply = bus_call(bus, service, path, "org.kde.dolphin.MainWindow", "currentUrl", nullptr,
                                nullptr, deadline, cancel, late))
        url = text_of(reply->get());
      else if (auto prop = bus_property(bus, service, path, "org.kde.dolphin.MainWindow", "currentUrl",
                                        deadline, cancel))
        url = text_of(prop->get());
      if (url)
        if (auto local = file_uri_to_path(*url)) return *local;
      // Else the recent folders this window reports open, told apart by its title.
      auto recent = read_dolphin_recent_locations(kRecentFolderRowsForActiveWindow);
      if (!recent) return std::unexpected(recent.error());
      std::vector<std::string> open;
      for (const std::string& folder : *recent) {
        if (Clock::now() >= deadline) return std::unexpected(std::string(kRequestTimedOut));
        if (std::find(open.begin(), open.end(), folder) != open.end()) continue;
        if (answered_true(bus_call(bus, service, path, "org.kde.dolphin.MainWindow", "isUrlOpen",
                                   g_variant_new("(s)", dolphin_folder_url(folder).c_str()), "(b)", deadline,
                                   cancel, late)))
          open.push_back(folder);
      }
      std::string title;
      if (auto value =
              bus_property(bus, service, path, "org.qtproject.Qt.QWidget", "windowTitle", deadline, cancel))
        title = text_of(value->get()).value_or("");
      return pick_dolphin_folder_for_title(open, title);
    }
  }
  return std::unexpected(std::string(kNoActiveDolphinFolder));
}

}  // namespace

std::expected<std::string, std::string> pick_dolphin_folder_for_title(const std::vector<std::string>& open,
                                                                      std::string_view title) {
  if (open.size() == 1) return open.front();
  std::optional<std::string> named;
  for (const std::string& folder : open) {
    const std::string last = last_component(folder);
    if (last.empty() || !title.starts_with(last)) continue;
    const std::string_view rest = title.substr(last.size());
    if (!rest.empty() && !rest.starts_with(" \u2014 ") && !rest.starts_with(" - ") &&
        !rest.starts_with(" \u2013 "))
      continue;
    if (named) return std::unexpected(std::string(kNoActiveDolphinFolder));
    named = folder;
  }
  if (!named) return std::unexpected(std::string(kNoActiveDolphinFolder));
  return *named;
}

std::expected<std::string, std::string> active_dolphin_folder(Clock::duration budget,
                                                              std::shared_ptr<std::atomic<bool>> cancel) {
  const Clock::time_point deadline = Clock::now() + budget;
  // The walk blocks on the bus; it runs beside this thread, which watches the flag and the
  // deadline and cancels whatever call is in flight once either decides.
  std::shared_ptr<GCancellable> stop(g_cancellable_new(), GUnref{});
  auto result = std::make_shared<std::promise<Result>>();
  auto future = result->get_future();
  try {
    std::thread([result, stop, deadline] {
      auto bus = session_bus();
      if (!bus) return result->set_value(std::unexpected(bus.error()));
      result->set_value(list_dolphin_windows(bus->get(), deadline, stop.get()));
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kDolphinLookupTimedOut));
  }
  for (;;) {
    if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return future.get();
    if (cancel && cancel->load()) {
      g_cancellable_cancel(stop.get());
      return std::unexpected(std::string(kDolphinLookupCancelled));
    }
    if (Clock::now() >= deadline) {
      g_cancellable_cancel(stop.get());
      return std::unexpected(std::string(kDolphinLookupTimedOut));
    }
    future.wait_for(std::chrono::milliseconds(25));
  }
}

}  // namespace vandrelle::desktop::context_dialog
