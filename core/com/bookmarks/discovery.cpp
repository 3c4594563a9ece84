#include "core/com/bookmarks/discovery.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <sys/stat.h>
#include <xxhash.h>

#include "base/utf8.hpp"
#include "core/com/bookmarks/text_util.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/command.hpp"
#include "core/platform/session_launch.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::bookmarks {

namespace fs = std::filesystem;
using records::BookmarkSource;
using records::BrowserKind;

namespace {

struct KindTexts {
  std::string_view label;
  std::string_view id_name;
};
constexpr std::array<KindTexts, 9> kKindTexts{{{"Chrome", "Chrome"},
                                               {"Edge", "Edge"},
                                               {"Brave", "Brave"},
                                               {"Vivaldi", "Vivaldi"},
                                               {"Opera", "Opera"},
                                               {"Opera GX", "OperaGx"},
                                               {"Chromium", "Chromium"},
                                               {"Firefox", "Firefox"},
                                               {"Safari", "Safari"}}};

struct ProfileRoot {
  std::string_view install;
  BrowserKind kind;
  std::string_view folder;
};

constexpr std::array<ProfileRoot, 13> kChromiumRoots{{
    {"native", BrowserKind::kChrome, ".config/google-chrome"},
    {"native", BrowserKind::kEdge, ".config/microsoft-edge"},
    {"native", BrowserKind::kBrave, ".config/BraveSoftware/Brave-Browser"},
    {"native", BrowserKind::kVivaldi, ".config/vivaldi"},
    {"native", BrowserKind::kChromium, ".config/chromium"},
    {"native", BrowserKind::kOpera, ".config/opera"},
    {"snap", BrowserKind::kChromium, "snap/chromium/common/chromium"},
    {"snap", BrowserKind::kBrave, "snap/brave/current/.config/BraveSoftware/Brave-Browser"},
    {"flatpak", BrowserKind::kChrome, ".var/app/com.google.Chrome/config/google-chrome"},
    {"flatpak", BrowserKind::kEdge, ".var/app/com.microsoft.Edge/config/microsoft-edge"},
    {"flatpak", BrowserKind::kBrave, ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser"},
    {"flatpak", BrowserKind::kChromium, ".var/app/org.chromium.Chromium/config/chromium"},
    {"flatpak", BrowserKind::kVivaldi, ".var/app/com.vivaldi.Vivaldi/config/vivaldi"},
}};

constexpr std::array<ProfileRoot, 5> kFirefoxRoots{{
    {"native", BrowserKind::kFirefox, ".mozilla/firefox"},
    {"native", BrowserKind::kFirefox, ".config/mozilla/firefox"},
    {"snap", BrowserKind::kFirefox, "snap/firefox/common/.mozilla/firefox"},
    {"flatpak", BrowserKind::kFirefox, ".var/app/org.mozilla.firefox/.mozilla/firefox"},
    {"flatpak", BrowserKind::kFirefox, ".var/app/org.mozilla.firefox/config/mozilla/firefox"},
}};

// Both tests follow links; a path that cannot be examined is neither.
bool stat_is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool stat_is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

struct LocalState {
  std::map<std::string, std::string> names;  // profile folder -> trimmed display name
  std::string last_used = "Default";
};

// Reads profile.info_cache and profile.last_used with the pull reader; any fault in the document
// drops both (the root then contributes only its folders).
json::Status read_local_state_profile(json::Reader& r, LocalState& out) {
  if (auto s = r.begin_object("profile"); !s) return s;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto s = r.colon(); !s) return s;
    if (**key == "info_cache" && r.peek() == json::Kind::kObject) {
      if (auto s = r.begin_object("info_cache"); !s) return s;
      for (;;) {
        auto folder = r.next_key();
        if (!folder) return std::unexpected(folder.error());
        if (!*folder) break;
        if (auto s = r.colon(); !s) return s;
        std::string name;
        if (r.peek() == json::Kind::kObject) {
          if (auto s = r.begin_object("profile info"); !s) return s;
          for (;;) {
            auto k = r.next_key();
            if (!k) return std::unexpected(k.error());
            if (!*k) break;
            if (auto s = r.colon(); !s) return s;
            if (**k == "name" && r.peek() == json::Kind::kString) {
              auto v = r.read_string();
              if (!v) return std::unexpected(v.error());
              name = std::string(trim_unicode(*v));
            } else if (auto s = r.skip_value(); !s) {
              return s;
            }
          }
          if (auto s = r.end_object(); !s) return s;
        } else if (auto s = r.skip_value(); !s) {
          return s;
        }
        out.names[**folder] = std::move(name);
      }
      if (auto s = r.end_object(); !s) return s;
    } else if (**key == "last_used" && r.peek() == json::Kind::kString) {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      if (!v->empty()) out.last_used = *v;
    } else if (auto s = r.skip_value(); !s) {
      return s;
    }
  }
  return r.end_object();
}

LocalState read_local_state(const fs::path& root) {
  const auto text = read_whole(root / "Local State");
  if (!text) return {};
  LocalState state;
  json::Reader r(*text);
  auto walk = [&]() -> json::Status {
    if (r.peek() != json::Kind::kObject) return r.skip_value();
    if (auto s = r.begin_object("Local State"); !s) return s;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto s = r.colon(); !s) return s;
      if (**key == "profile" && r.peek() == json::Kind::kObject) {
        if (auto s = read_local_state_profile(r, state); !s) return s;
      } else if (auto s = r.skip_value(); !s) {
        return s;
      }
    }
    if (auto s = r.end_object(); !s) return s;
    return r.finish();
  };
  if (!walk()) return {};
  return state;
}

BookmarkSource make_source(BrowserKind kind, std::string_view install, std::string profile_dir,
                           const fs::path& profile_path, std::string profile_name, bool last_used,
                           bool unique) {
  BookmarkSource s;
  const std::string path = path_text(profile_path);
  s.id = make_source_id(kind, install, path);
  s.browser = kind;
  s.browser_label = std::string(browser_label(kind));
  s.install = std::string(install);
  s.profile_dir = std::move(profile_dir);
  s.profile_path = path;
  s.profile_name = std::move(profile_name);
  s.is_last_used_profile = last_used;
  s.profile_name_unique = unique;
  return s;
}

void scan_chromium_root(const fs::path& home, const ProfileRoot& def, std::vector<BookmarkSource>& out) {
  const fs::path root = home / def.folder;
  if (!stat_is_dir(root)) return;
  const LocalState state = read_local_state(root);
  std::vector<std::string> folders;
  for (const auto& [folder, name] : state.names) folders.push_back(folder);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == "Default" || name.starts_with("Profile ")) folders.push_back(name);
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  if (stat_is_file(root / "Bookmarks"))
    out.push_back(
        make_source(def.kind, def.install, "", root, std::string(browser_label(def.kind)), true, true));
  for (const auto& folder : folders) {
    if (!stat_is_file(root / folder / "Bookmarks")) continue;
    const auto named = state.names.find(folder);
    std::string display = named != state.names.end() && !named->second.empty() ? named->second : folder;
    out.push_back(make_source(def.kind, def.install, folder, root / folder, std::move(display),
                              folder == state.last_used, true));
  }
}

std::optional<std::vector<IniSection>> read_ini(const fs::path& p) {
  auto text = read_whole(p);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return parse_ini_sections(*text);
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

const std::string* entry(const IniSection& s, std::string_view key) {
  const auto it = s.entries.find(std::string(key));
  return it == s.entries.end() ? nullptr : &it->second;
}

void scan_firefox_root(const fs::path& home, const ProfileRoot& def, std::vector<BookmarkSource>& out) {
  const fs::path root = home / def.folder;
  const auto profiles = read_ini(root / "profiles.ini");
  if (!profiles) return;
  std::set<std::string> install_defaults;
  for (const auto& s : *profiles)
    if (s.name.starts_with("Install"))
      if (const auto* d = entry(s, "Default")) install_defaults.insert(slashes(*d));
  if (const auto installs = read_ini(root / "installs.ini"))
    for (const auto& s : *installs)
      if (const auto* d = entry(s, "Default")) install_defaults.insert(slashes(*d));

  struct Record {
    std::string path_value;
    fs::path folder;
    std::string name;
    bool is_default = false;
  };
  std::vector<Record> records;
  for (const auto& s : *profiles) {
    if (!s.name.starts_with("Profile")) continue;
    const auto* path = entry(s, "Path");
    if (!path || path->empty()) continue;
    Record rec;
    rec.path_value = *path;
    const auto* relative = entry(s, "IsRelative");
    if (relative && *relative == "0") {
      rec.folder = fs::path(*path);
    } else {
      rec.folder = root;
      std::size_t start = 0;
      const std::string& p = *path;
      for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/' || p[i] == '\\') {
          if (i > start) rec.folder /= p.substr(start, i - start);
          start = i + 1;
        }
      }
    }
    if (const auto* name = entry(s, "Name")) rec.name = *name;
    const auto* d = entry(s, "Default");
    rec.is_default = d && *d == "1";
    records.push_back(std::move(rec));
  }
  std::map<std::string, int> counts;
  for (const auto& rec : records) ++counts[rec.name];
  for (const auto& rec : records) {
    if (!stat_is_file(rec.folder / "places.sqlite")) continue;
    const bool last_used =
        install_defaults.empty() ? rec.is_default : install_defaults.contains(slashes(rec.path_value));
    std::string name;
    bool unique = false;
    if (!rec.name.empty()) {
      name = rec.name;
      unique = counts[rec.name] == 1;
    } else {
      const auto last = rec.folder.filename();
      name = last.empty() ? rec.path_value : path_text(last);
    }
    out.push_back(
        make_source(def.kind, def.install, rec.path_value, rec.folder, std::move(name), last_used, unique));
  }
}

std::string_view trim_ascii_space(std::string_view s) {
  // INI lines are trimmed of Unicode white space; U+FEFF is handled separately by the caller.
  return trim_unicode(s);
}

}  // namespace

std::string_view browser_label(BrowserKind kind) { return kKindTexts[static_cast<std::size_t>(kind)].label; }
std::string_view browser_kind_id_name(BrowserKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)].id_name;
}

std::string make_source_id(BrowserKind kind, std::string_view install, std::string_view profile_path) {
  std::string key;
  key.append(browser_kind_id_name(kind));
  key.push_back('\0');
  key.append(install);
  key.push_back('\0');
  key.append(profile_path);
  return fmt::format("{:016x}", XXH3_64bits(key.data(), key.size()));
}

std::vector<IniSection> parse_ini_sections(std::string_view text) {
  std::vector<IniSection> sections;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const bool last = nl == std::string_view::npos;
    if (last && line.empty() && pos == text.size()) break;
    pos = last ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii_space(line);
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      sections.push_back({std::string(trim_unicode(line.substr(1, line.size() - 2))), {}});
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || sections.empty()) continue;
    sections.back().entries[std::string(trim_unicode(line.substr(0, eq)))] =
        std::string(trim_unicode(line.substr(eq + 1)));
  }
  return sections;
}

std::vector<BookmarkSource> discover_browser_profiles(const std::optional<fs::path>& home) {
  std::vector<BookmarkSource> found;
  if (!home) return found;
  for (const auto& root : kChromiumRoots) scan_chromium_root(*home, root, found);
  for (const auto& root : kFirefoxRoots) scan_firefox_root(*home, root, found);
  std::vector<BookmarkSource> out;
  std::set<std::string> seen;
  for (auto& s : found)
    if (seen.insert(s.id).second) out.push_back(std::move(s));
  return out;
}

std::expected<platform::RealUser, BookmarkError> resolve_desktop_user(const fs::path& path) {
  // Behind sudo or pkexec the elevation recorded who asked; as a plain user the process's own
  // account is the desktop user. Either way root is never the answer.
  if (auto user = platform::resolve_real_user(); user && user->uid != 0) return *user;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    std::string_view dir = runtime;
    if (dir.starts_with("/run/user/")) {
      if (auto uid = platform::parse_u32(dir.substr(10)); uid && *uid != 0)
        if (auto user = platform::lookup_user_by_uid(*uid)) return *user;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != 0) {
    if (auto user = platform::lookup_user_by_uid(st.st_uid)) return *user;
    platform::RealUser nameless;
    nameless.uid = st.st_uid;
    nameless.gid = st.st_gid;
    return nameless;
  }
  return bookmark_failure(BookmarkFailure::no_user, "Unable to resolve non-root user");
}

std::optional<fs::path> discover_user_home() {
  if (auto user = resolve_desktop_user("/"); user && user->home) return fs::path(*user->home);
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  return std::nullopt;
}

std::vector<BookmarkSource> discover_user_browser_profiles() {
  return discover_browser_profiles(discover_user_home());
}

std::optional<BrowserKind> browser_from_desktop_file(std::string_view text) {
  const std::string t = ascii_lower(trim_unicode(text));
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("chrome") && !has("chromium")) return BrowserKind::kChrome;
  if (has("edge")) return BrowserKind::kEdge;
  if (has("brave")) return BrowserKind::kBrave;
  if (has("vivaldi")) return BrowserKind::kVivaldi;
  if (has("opera")) return BrowserKind::kOpera;
  if (has("chromium")) return BrowserKind::kChromium;
  if (has("firefox")) return BrowserKind::kFirefox;
  return std::nullopt;
}

namespace {

struct DefaultBrowserSlot {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;  // GUARDED_BY(mu)
  std::optional<BrowserKind> kind;                          // GUARDED_BY(mu)
};
DefaultBrowserSlot& default_browser_slot() {
  static DefaultBrowserSlot slot;
  return slot;
}

}  // namespace

std::optional<BrowserKind> find_default_browser() {
  auto& slot = default_browser_slot();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(slot.mu);
    if (slot.at && now - *slot.at < std::chrono::seconds(60)) return slot.kind;
  }
  // The lock is not held while the program runs: a stuck desktop must not stall every search.
  std::optional<platform::RealUser> user;
  if (auto u = resolve_desktop_user("/")) user = *u;
  platform::Command cmd("xdg-settings", {"get", "default-web-browser"});
  cmd.in = platform::Stdio::null;
  cmd.err = platform::Stdio::null;
  platform::clean_child_environment(cmd, user);
  std::optional<BrowserKind> kind;
  if (auto run = platform::run_captured(std::move(cmd), std::chrono::seconds(10));
      run && !run->timed_out && run->status == 0)
    kind = browser_from_desktop_file(http::utf8_lossy(run->out));
  std::lock_guard lock(slot.mu);
  slot.at = std::chrono::steady_clock::now();
  slot.kind = kind;
  return kind;
}

}  // namespace vandrelle::com::bookmarks
