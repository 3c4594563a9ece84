// The installed programs as application menus list them: the desktop entries of the XDG
// application folders, found by the names menus show them under (Name, GenericName and Keywords,
// in the person's language). The quick launcher puts those that match before the name
// index's hits, so "files" or "web browser" find the file manager and the browser whatever the
// drive list holds (the application folders are seldom indexed).
//
// The folders are read again only when one of them changed (its modification time); the parsed
// entries are shared. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/paged_reply.hpp"
#include "core/records/search_request.hpp"

namespace vandrelle::com::launcher {

struct MenuEntry {
  std::filesystem::path path;      // the .desktop file
  std::vector<std::string> names;  // Name, GenericName and each keyword, every language, lower case
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // the index's tick (100 ns since 1601-01-01 UTC)
};

// The application folders in precedence order: XDG_DATA_HOME (else ~/.local/share of the person
// at the desktop), then each of XDG_DATA_DIRS (else /usr/local/share:/usr/share), each followed
// by "applications". The elevated daemon reads the person's own values (their saved copies).
std::vector<std::filesystem::path> application_folders();

// The locale keys of the person's language, most specific first, as desktop entries name them:
// for "de_DE.UTF-8@euro" in LC_ALL, else LC_MESSAGES, else LANG: "de_DE@euro", "de_DE", "de@euro",
// "de". None for "C", "POSIX" or nothing.
std::vector<std::string> menu_languages();

// The entries of `folders` (subfolders too) that a menu shows: "[Desktop Entry]" of Type
// Application, neither NoDisplay nor Hidden, with their names in no language and in `languages`
// (the names of other languages are not what this person's menu shows, and with every language
// a short word would match almost anything). An entry's desktop file ID (its path below the folder,
// "/" as "-") found in an earlier folder hides the later ones, as menus do.
std::vector<MenuEntry> read_menu_entries(const std::vector<std::filesystem::path>& folders,
                                         const std::vector<std::string>& languages = {});

// True when every word of `query` (split at white space, case ignored) is in one of the entry's
// names; a word with "*" or "?" must match a whole name as a wildcard pattern. An empty query
// matches nothing.
bool menu_entry_matches(const MenuEntry& entry, std::string_view query);

// The rows of the entries (installed under `folders`) that match the quick-launcher request, the
// shortest path first: none unless the request is a wildcard search of the names themselves
// without a path, size, time or drive restriction, and allows files of the extension "desktop".
std::vector<records::SearchResultItem> menu_entry_rows(const records::SearchReqJson& request,
                                                       const std::vector<std::filesystem::path>& folders);

}  // namespace vandrelle::com::launcher
