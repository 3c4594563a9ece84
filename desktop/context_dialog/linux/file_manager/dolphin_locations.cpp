/*
 * Gathers the folders Dolphin may be showing or has used, from sources that need none of its
 * windows. The activity database and the places file both go through `file_uri_to_path` and lose
 * trailing slashes, so that the two lists spell a folder alike. `breadcrumb_folders` turns button
 * labels into candidate paths and asks the file system which of them exist, while the remaining
 * helpers only work on strings. Nothing is cached between calls. A missing places file gives an
 * empty list, whereas a database that cannot be read gives an error.
 */
#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_set>

#include <sqlite3.h>

#include "desktop/core/desktop_entry.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

// MAX with two arguments is SQLite's per-row function, not the aggregate, so each event is ranked
// by its own later time. The limit counts rows before duplicates and unusable addresses are
// dropped: with a limit of 10 and four rows for one folder, at most 7 folders come back.
constexpr std::string_view kRecentQuery =
    "SELECT targettedResource FROM ResourceEvent WHERE initiatingAgent = 'org.kde.dolphin' "
    "ORDER BY MAX(start, end) DESC, rowid DESC LIMIT ?1";

// Spelled out as ranges because `isalnum` follows the locale and is undefined for negative `char`
// values.
bool ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// An empty XDG_DATA_HOME counts as unset, so the search falls through to HOME.
std::optional<std::filesystem::path> user_data_directory() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::filesystem::path(data);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".local/share";
  return std::nullopt;
}

std::optional<std::filesystem::path> activity_database_path() {
  auto data = user_data_directory();
  if (!data) return std::nullopt;
  return *data / "kactivitymanagerd/resources/database";
}

std::expected<std::vector<std::string>, DialogError> read_dolphin_recent_locations(std::uint32_t limit) {
  auto database = activity_database_path();
  if (!database) return dialog_failure(DialogFailure::storage, "The user data directory is unavailable");
  return read_dolphin_recent_locations(*database, limit);
}

std::expected<std::vector<std::string>, DialogError> read_dolphin_recent_locations(
    const std::filesystem::path& database, std::uint32_t limit) {
  // Read-only and never created: the database is the activity manager's, and a path that a
  // setting or the environment points elsewhere must not gain a file.
  sqlite3* raw = nullptr;
  // SQLite usually hands back a connection even when opening fails, and that one must be closed
  // too. The owner therefore takes `raw` before the result is looked at; `raw` stays null only
  // when no connection could be allocated, and then the text comes from the result code.
  const int opened = ::sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, ::sqlite3_close);
  if (opened != SQLITE_OK)
    return dialog_failure(DialogFailure::storage, raw ? ::sqlite3_errmsg(raw) : ::sqlite3_errstr(opened));
  ::sqlite3_busy_timeout(db.get(), 50);
  sqlite3_stmt* raw_stmt = nullptr;
  if (::sqlite3_prepare_v2(db.get(), kRecentQuery.data(), static_cast<int>(kRecentQuery.size()), &raw_stmt,
                           nullptr) != SQLITE_OK)
    return dialog_failure(DialogFailure::storage, ::sqlite3_errmsg(db.get()));
  // Declared after `db` so that it is destroyed first: `sqlite3_close` refuses to close a
  // connection that still has an unfinalized statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, ::sqlite3_finalize);
  // Bound as 64 bits so that a large `limit` cannot turn negative, which SQLite would read as no
  // limit at all. A limit of 0 gives an empty list, not an error.
  if (::sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(limit)) != SQLITE_OK)
    return dialog_failure(DialogFailure::storage, ::sqlite3_errmsg(db.get()));
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  // `first` tells a query that never delivered from one that broke off. A database still locked
  // after the 50 ms busy timeout fails at the first step and is reported; the same failure after
  // three rows ends the loop and returns what those rows gave.
  for (bool first = true;; first = false) {
    const int step = ::sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      if (first) return dialog_failure(DialogFailure::storage, ::sqlite3_errmsg(db.get()));
      break;
    }
    const unsigned char* text = ::sqlite3_column_text(stmt.get(), 0);
    if (!text) continue;
    auto path = file_uri_to_path(reinterpret_cast<const char*>(text));
    if (!path) continue;
    // "/home/u/A/" and "file:///home/u/A" are the same folder.
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    // The set keeps a copy and the vector takes the original, so the newest use of a folder fixes
    // its position and later, older rows for it are dropped.
    if (seen.insert(*path).second) folders.push_back(std::move(*path));
  }
  return folders;
}

// A plain text scan, not an XML parse: a bookmark is found only when `href` is its first
// attribute, written in double quotes after a single space. An address without a closing quote
// ends the scan and keeps the folders found before it.
std::vector<std::string> place_folders_from_xbel(std::string_view xbel) {
  constexpr std::string_view marker = "<bookmark href=\"";
  std::vector<std::string> folders;
  for (std::size_t at = xbel.find(marker); at != std::string_view::npos; at = xbel.find(marker, at)) {
    at += marker.size();
    const std::size_t end = xbel.find('"', at);
    if (end == std::string_view::npos) break;
    std::string href(xbel.substr(at, end - at));
    // XML's own escapes in an attribute; a percent-encoded address is decoded below.
    for (const auto& [entity, text] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"},
                                       {"&quot;", "\""},
                                       {"&apos;", "'"},
                                       {"&lt;", "<"},
                                       {"&gt;", ">"}})
      for (std::size_t e = href.find(entity); e != std::string::npos; e = href.find(entity, e + text.size()))
        href.replace(e, entity.size(), text);
    // Tested here because `file_uri_to_path` also accepts a bare absolute path, which is no
    // address in this file.
    if (!href.starts_with("file://")) continue;
    auto path = file_uri_to_path(href);
    if (!path) continue;
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    if (std::find(folders.begin(), folders.end(), *path) == folders.end())
      folders.push_back(std::move(*path));
  }
  return folders;
}

std::vector<std::string> read_place_folders() {
  auto data = user_data_directory();
  if (!data) return {};
  std::ifstream in(*data / "user-places.xbel");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return place_folders_from_xbel(text.str());
}

// With buttons {"Home", "Docs"} and the root "/home/u", the candidates are "/home/u/Docs" and
// "/Home/Docs", and those that exist as directories are returned. The first label is left out
// below a given root because it names the place, not a folder. With a single button the roots
// themselves are the candidates.
std::vector<std::string> breadcrumb_folders(const std::vector<std::string>& buttons,
                                            const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  const auto add = [&](std::filesystem::path folder) {
    // The error-code form of `is_directory` keeps an unreadable or vanished path from throwing; it
    // just counts as no directory.
    std::error_code ec;
    std::string text = folder.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (std::filesystem::is_directory(text, ec) && std::find(out.begin(), out.end(), text) == out.end())
      out.push_back(std::move(text));
  };
  if (buttons.empty()) return out;
  // A name that is empty, or would climb out of its root, belongs to no folder below it. The first
  // button is the root's own label, which for the file system's root is "/" itself.
  for (std::size_t i = 1; i < buttons.size(); ++i) {
    // A name with a leading '/' would also make `/=` throw away the root before it. One bad name
    // rejects the whole bar, since every candidate contains it.
    const std::string& name = buttons[i];
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return out;
  }
  for (const std::string& root : roots) {
    // A relative root would be looked up against this process's working directory.
    if (root.empty() || root.front() != '/') continue;
    std::filesystem::path folder(root);
    for (std::size_t i = 1; i < buttons.size(); ++i) folder /= buttons[i];
    add(folder);
  }
  std::filesystem::path from_root("/");
  // Starts at button 0, unlike the loop above. A first button "/" is absolute and replaces the "/"
  // already there, so {"/", "usr"} gives "/usr".
  for (const std::string& name : buttons) from_root /= name;
  add(from_root);
  return out;
}

std::vector<std::string> dolphin_window_nodes(std::string_view xml) {
  constexpr std::string_view marker = "<node name=\"";
  std::vector<std::string> names;
  for (std::size_t at = xml.find(marker); at != std::string_view::npos; at = xml.find(marker, at)) {
    at += marker.size();
    const std::size_t end = xml.find('"', at);
    const std::string_view name = xml.substr(at, end == std::string_view::npos ? xml.npos : end - at);
    // The prefix is 8 bytes long. "Dolphin_1" passes, while "Dolphin_1/x" fails on the '/', so an
    // accepted name is always a single element of an object path.
    bool word = name.size() >= 8 && name.starts_with("Dolphin_");
    for (char c : name) word = word && ascii_word_byte(c);
    if (word) names.emplace_back(name);
  }
  return names;
}

// Only a prefix is compared, so a name with a suffix, such as "org.kde.dolphin-4711", passes as
// well.
bool is_dolphin_service(std::string_view bus_name) {
  return bus_name.size() >= 15 && bus_name.substr(0, 15) == "org.kde.dolphin";
}

std::string dolphin_folder_url(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

}  // namespace vandrelle::desktop::context_dialog
