#include "core/com/launcher/menu_entries.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text_case.hpp"
#include "core/com/openfile/desktop_entry.hpp"
#include "core/ntfs_cache/file_info.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::launcher {

namespace fs = std::filesystem;

namespace {

// A desktop entry larger than this is no menu entry anyone wrote by hand; it is skipped unread.
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;
// Subfolders of an application folder (vendor folders such as "kde4") are followed this deep.
constexpr int kMaxFolderDepth = 4;

// The person's own value of a session variable: the copy the elevation saved, else this process's.
std::optional<std::string> session_value(const std::string& name) {
  if (auto saved = platform::os_str_to_string((std::string(platform::kRealEnvPrefix) + name).c_str()))
    return saved;
  return platform::os_str_to_string(name.c_str());
}

// "\s", "\n", "\t", "\r" and "\\" of a desktop entry's string values.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    out.push_back(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The names of one entry file, or none when a menu would not show it.
std::optional<MenuEntry> parse_entry(const fs::path& path, std::string_view text,
                                     const std::vector<std::string>& languages) {
  MenuEntry entry;
  entry.path = path;
  bool application = false, shown = true;
  for (const auto& [full_key, value] : openfile::desktop_entry_group(text)) {
    const std::size_t bracket = full_key.find('[');
    const std::string_view key = std::string_view(full_key).substr(0, bracket);
    if (bracket != std::string::npos) {
      const std::string_view language =
          std::string_view(full_key).substr(bracket + 1, full_key.size() - bracket - 2);
      if (!full_key.ends_with(']') ||
          std::find(languages.begin(), languages.end(), language) == languages.end())
        continue;
    }
    if (full_key == "Type") {
      application = value == "Application";
    } else if (full_key == "NoDisplay" || full_key == "Hidden") {
      if (value == "true") shown = false;
    } else if (key == "Name" || key == "GenericName") {
      if (!value.empty()) entry.names.push_back(base::unicode_lower(unescape(value)));
    } else if (key == "Keywords") {
      // A list: words split at ";" (an escaped "\;" stays in the word).
      std::string word;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
          word.push_back(';');
          ++i;
        } else if (value[i] == ';') {
          if (!trim(word).empty()) entry.names.push_back(base::unicode_lower(unescape(trim(word))));
          word.clear();
        } else {
          word.push_back(value[i]);
        }
      }
      if (!trim(word).empty()) entry.names.push_back(base::unicode_lower(unescape(trim(word))));
    }
  }
  if (!application || !shown || entry.names.empty()) return std::nullopt;
  return entry;
}

void read_folder(const fs::path& root, const fs::path& folder, int depth,
                 const std::vector<std::string>& languages, std::set<std::string>& seen_ids,
                 std::vector<MenuEntry>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> items;
  for (const auto& item : fs::directory_iterator(folder, ec)) items.push_back(item);
  // The folder's order is the file system's; sorted, the same ID always comes from the same file.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& item : items) {
    const fs::path& path = item.path();
    if (item.is_directory(ec)) {
      if (depth < kMaxFolderDepth && !item.is_symlink(ec))
        read_folder(root, path, depth + 1, languages, seen_ids, out);
      continue;
    }
    if (path.extension() != ".desktop" || !item.is_regular_file(ec)) continue;
    std::string id = path.lexically_relative(root).string();
    std::replace(id.begin(), id.end(), '/', '-');
    if (!seen_ids.insert(id).second) continue;  // an earlier folder's entry of that ID wins
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxEntryBytes) continue;
    const auto text = base::read_file(path);
    if (!text) continue;
    auto entry = parse_entry(path, *text, languages);
    if (!entry) continue;
    entry->size = static_cast<std::uint64_t>(st.st_size);
    entry->modified =
        ntfs_cache::ticks_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    out.push_back(std::move(*entry));
  }
}

bool has_wildcard(std::string_view word) { return word.find_first_of("*?") != std::string_view::npos; }

// The parsed entries of the last read, with the folders' modification times they were read at.
struct EntryCache {
  std::mutex mu;
  std::vector<fs::path> folders;                          // GUARDED_BY(mu)
  std::vector<std::string> languages;                     // GUARDED_BY(mu)
  std::vector<std::int64_t> stamps;                       // GUARDED_BY(mu)
  std::shared_ptr<const std::vector<MenuEntry>> entries;  // GUARDED_BY(mu)
};

std::vector<std::int64_t> folder_stamps(const std::vector<fs::path>& folders) {
  std::vector<std::int64_t> stamps;
  for (const fs::path& folder : folders) {
    struct stat st;
    stamps.push_back(
        ::stat(folder.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec : -1);
  }
  return stamps;
}

std::shared_ptr<const std::vector<MenuEntry>> cached_entries(const std::vector<fs::path>& folders) {
  static EntryCache cache;
  const auto stamps = folder_stamps(folders);
  const auto languages = menu_languages();
  std::lock_guard lock(cache.mu);
  if (!cache.entries || cache.folders != folders || cache.stamps != stamps || cache.languages != languages) {
    cache.entries = std::make_shared<const std::vector<MenuEntry>>(read_menu_entries(folders, languages));
    cache.folders = folders;
    cache.stamps = stamps;
    cache.languages = languages;
  }
  return cache.entries;
}

}  // namespace

std::vector<fs::path> application_folders() {
  std::vector<fs::path> bases;
  if (auto home = session_value("XDG_DATA_HOME"); home && home->starts_with('/')) {
    bases.emplace_back(*home);
  } else {
    // The person's home; this process's own when the person is its own account (its session).
    std::optional<std::string> user_home;
    if (auto user = platform::resolve_real_user(); user && user->home && user->uid != ::geteuid())
      user_home = user->home;
    if (!user_home) user_home = platform::os_str_to_string("HOME");
    if (user_home && user_home->starts_with('/')) bases.push_back(fs::path(*user_home) / ".local/share");
  }
  const std::string dirs = session_value("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && dirs[start] == '/') bases.emplace_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  std::vector<fs::path> folders;
  for (const fs::path& base : bases) {
    const fs::path folder = (base / "applications").lexically_normal();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  return folders;
}

std::vector<std::string> menu_languages() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = session_value(name)) {
      locale = *value;
      break;
    }
  }
  std::string modifier;
  if (const std::size_t at = locale.find('@'); at != std::string::npos) {
    modifier = locale.substr(at);
    locale.resize(at);
  }
  locale = locale.substr(0, locale.find('.'));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  const std::string language = locale.substr(0, locale.find('_'));
  std::vector<std::string> keys;
  const auto add = [&](const std::string& key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  if (!modifier.empty()) add(locale + modifier);
  add(locale);
  if (!modifier.empty()) add(language + modifier);
  add(language);
  return keys;
}

std::vector<MenuEntry> read_menu_entries(const std::vector<fs::path>& folders,
                                         const std::vector<std::string>& languages) {
  std::vector<MenuEntry> out;
  std::set<std::string> seen_ids;
  for (const fs::path& folder : folders) read_folder(folder, folder, 0, languages, seen_ids, out);
  return out;
}

bool menu_entry_matches(const MenuEntry& entry, std::string_view query) {
  const std::string lower = base::unicode_lower(query);
  std::string_view rest = lower;
  bool any = false;
  while (!rest.empty()) {
    const std::size_t skip = rest.find_first_not_of(" \t\r\n");
    if (skip == std::string_view::npos) break;
    rest.remove_prefix(skip);
    const std::string word(rest.substr(0, rest.find_first_of(" \t\r\n")));
    rest.remove_prefix(word.size());
    any = true;
    const bool found = std::any_of(entry.names.begin(), entry.names.end(), [&](const std::string& name) {
      return has_wildcard(word) ? ::fnmatch(word.c_str(), name.c_str(), 0) == 0
                                : name.find(word) != std::string::npos;
    });
    if (!found) return false;
  }
  return any;
}

std::vector<records::SearchResultItem> menu_entry_rows(const records::SearchReqJson& request,
                                                       const std::vector<fs::path>& folders) {
  // Only the request the quick launcher's page sends, or one like it: the names themselves, no
  // restriction that an entry outside the drives could not answer.
  const bool names_only = !request.content_plugin ||
                          std::find(request.content_plugin->begin(), request.content_plugin->end(), "") !=
                              request.content_plugin->end();
  const bool desktop_files =
      request.kind != 1 && (request.kind != 2 || !request.ext || request.ext->empty() ||
                            std::any_of(request.ext->begin(), request.ext->end(),
                                        [](const auto& e) { return base::ascii_iequals(e, "desktop"); }));
  if (request.mode != "wildcard" || !names_only || !desktop_files || request.path || request.size_left ||
      request.size_right || request.modified_left || request.modified_right || request.drive_scope)
    return {};
  const auto entries = cached_entries(folders);
  std::vector<const MenuEntry*> found;
  for (const MenuEntry& entry : *entries) {
    if (menu_entry_matches(entry, request.search_content)) found.push_back(&entry);
  }
  // As the launcher orders its shortcuts: the shorter full path first, the folders' order otherwise.
  std::stable_sort(found.begin(), found.end(), [](const MenuEntry* a, const MenuEntry* b) {
    return a->path.native().size() < b->path.native().size();
  });
  std::vector<records::SearchResultItem> rows;
  for (const MenuEntry* entry : found) {
    records::SearchResultItem row;
    row.name = entry->path.filename().string();
    row.full_path = entry->path.string();
    row.size = entry->size;
    row.modified = entry->modified;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vandrelle::com::launcher
