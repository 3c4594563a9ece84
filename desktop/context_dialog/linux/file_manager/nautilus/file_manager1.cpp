/*
 * Talks to GNOME Files over the session bus to read which locations it has open and to make it
 * show a path. Replies are checked for their type before they are unpacked, and the strings are
 * copied out, so results do not depend on the reply's lifetime. Showing is a request followed by
 * polling: the call's own success is not taken as arrival, and the open locations are read again
 * until the folder appears or the deadline passes.
 */
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <gio/gio.h>

#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/session_bus.hpp"
#include "desktop/core/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kName = "org.gnome.Nautilus";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterface = "org.freedesktop.FileManager1";

std::expected<OwnedVariant, DialogError> call(GDBusConnection* bus, const char* dest, const char* path,
                                              const char* interface, const char* method, GVariant* args,
                                              const char* reply, Clock::time_point deadline) {
  return bus_call(bus, dest, path, interface, method, args, reply, deadline, nullptr, kRequestTimedOut);
}

std::expected<OwnedVariant, DialogError> property(GDBusConnection* bus, const char* name,
                                                  Clock::time_point deadline) {
  return bus_property(bus, kName, kPath, kInterface, name, deadline);
}

// Asks the bus daemon, not GNOME Files, so there is an answer even when no Nautilus is running.
std::expected<bool, DialogError> nautilus_running(GDBusConnection* bus, Clock::time_point deadline) {
  auto owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", kName), "(b)", deadline);
  if (!owned) return std::unexpected(owned.error());
  gboolean has = FALSE;
  g_variant_get(owned->get(), "(b)", &has);
  return has == TRUE;
}

// `array` must already be known to be of type "as". "&s" lends a pointer into the variant, and
// `emplace_back` makes the copy that outlives it.
std::vector<std::string> string_array(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

}  // namespace

std::expected<NautilusLocations, DialogError> read_nautilus_open_locations(Clock::time_point deadline) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  NautilusLocations out;
  auto running = nautilus_running(bus->get(), deadline);
  // A failed ownership query is treated like a program that is not running: empty locations and no
  // message.
  if (!running || !*running) return out;
  auto value = property(bus->get(), "OpenLocations", deadline);
  // A failed read and an unexpected type end alike, as a message inside a successful result; the
  // error branch is left to a session bus that cannot be reached.
  if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE("as"))) {
    out.message = std::string(kNautilusLocationsUnreadable);
    return out;
  }
  out.locations = string_array(value->get());
  return out;
}

std::expected<std::map<std::string, std::vector<std::string>>, DialogError> read_nautilus_window_locations(
    Clock::time_point deadline) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  // No check for a running Nautilus comes first here, so a failed property read is returned as an
  // error, not as an empty map.
  auto value = property(bus->get(), "OpenWindowsWithLocations", deadline);
  if (!value) return std::unexpected(value.error());
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("a{sas}")))
    return dialog_failure(DialogFailure::unsupported, kNautilusLocationsUnreadable);
  std::map<std::string, std::vector<std::string>> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value->get());
  const gchar* window = nullptr;
  GVariant* uris = nullptr;
  // The two parts of an entry are owned differently: "&s" borrows the window path, while "@as"
  // hands over a new reference to the array, which has to be released on every pass.
  while (g_variant_iter_next(&iter, "{&s@as}", &window, &uris)) {
    out[window] = string_array(uris);
    g_variant_unref(uris);
  }
  return out;
}

std::expected<void, DialogError> show_in_nautilus(const std::string& path, bool select,
                                                  Clock::time_point deadline) {
  // `folder` is what the polling below waits for. With `select`, "/home/u/a.txt" gives "/home/u",
  // and "/a.txt" has its only slash at 0 and gives "/", where the plain `substr` would leave an
  // empty string.
  std::string folder = path;
  if (select) {
    const std::size_t slash = path.rfind('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  // ShowItems needs the item itself, ShowFolders the folder without trailing slashes.
  const std::string uri = dolphin_folder_url(select ? path : folder);
  // The "^as" format reads a C array up to its null entry, so the terminator is required.
  const char* uris[] = {uri.c_str(), nullptr};
  auto shown = call(bus->get(), kName, kPath, kInterface, select ? "ShowItems" : "ShowFolders",
                    g_variant_new("(^ass)", uris, ""), nullptr, deadline);
  if (!shown) return std::unexpected(shown.error());
  // Compared as local paths: GNOME Files may encode its URIs differently from ours.
  for (;;) {
    // A failed read is not final: GNOME Files may still be starting or opening the window, so it
    // only costs this pass.
    auto open = read_nautilus_open_locations(deadline);
    if (open) {
      // A match in any window or tab is enough, including one that showed the folder before the
      // call. Only the folder is compared; the selection of an item is not part of this check.
      for (const std::string& location : open->locations) {
        std::optional<std::string> local = file_uri_to_path(location);
        if (!local) continue;
        while (local->size() > 1 && local->back() == '/') local->pop_back();
        if (*local == folder) return {};
      }
    }
    // Tested after the read, so the locations are looked at least once even when the request used
    // up the time.
    if (Clock::now() >= deadline) return dialog_failure(DialogFailure::not_moved, kNautilusNotArrived);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vandrelle::desktop::context_dialog
