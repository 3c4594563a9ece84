// What the context search reads of Dolphin without its windows: the folders it used lately, from
// the KDE activity manager's database (opened read-only: it belongs to another program), the main
// window objects Dolphin lists on the session bus, and the folder URL form its `isUrlOpen` takes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

// XDG_DATA_HOME when set and not empty, else HOME joined with ".local/share"; none without either.
std::optional<std::filesystem::path> user_data_directory();
// The activity manager's database under the user data directory.
std::optional<std::filesystem::path> activity_database_path();

// The folders Dolphin used lately, most recent first (by the later of an event's start and end,
// ties by the newer row), each once, as local paths; rows that are no local file URI or absolute
// path are skipped. A database that cannot be opened or queried gives its error text; a failure
// while stepping keeps the rows read so far.
std::expected<std::vector<std::string>, DialogError> read_dolphin_recent_locations(std::uint32_t limit);
std::expected<std::vector<std::string>, DialogError> read_dolphin_recent_locations(
    const std::filesystem::path& database, std::uint32_t limit);

// The local folders of the places Dolphin offers (its "user-places.xbel"): each bookmark's
// "file://" address as a path, in file order; other addresses (remote, trash, searches) skipped.
std::vector<std::string> place_folders_from_xbel(std::string_view xbel);
// The same read from the file under the user data directory; none when it cannot be read.
std::vector<std::string> read_place_folders();

// The folders a Dolphin location bar may show, from the names of its buttons: the first button is
// a place (its name is the place's, which may be translated), the others the folders below it.
// Each of `roots` (the home folder, the root, the places) followed by those folders, and the root
// followed by all the names, kept when it is a directory, each once, in that order. Dolphin's own
// answer (`isUrlOpen`) then tells which of them its window shows.
std::vector<std::string> breadcrumb_folders(const std::vector<std::string>& buttons,
                                            const std::vector<std::string>& roots);

// The main-window node names ("Dolphin_" followed by ASCII letters, digits and '_') of Dolphin's
// "/dolphin" introspection text, in document order.
std::vector<std::string> dolphin_window_nodes(std::string_view introspection_xml);
// A bus name whose first 15 bytes are "org.kde.dolphin".
bool is_dolphin_service(std::string_view bus_name);
// "file://" and the path with every '/'-separated segment percent-encoded (unreserved bytes stay).
std::string dolphin_folder_url(std::string_view path);

}  // namespace vandrelle::desktop::context_dialog
