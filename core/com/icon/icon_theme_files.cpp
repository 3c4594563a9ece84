#include "core/com/icon/icon_theme_files.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>

#include "core/com/icon/icon_images.hpp"

namespace vandrelle::com::icon {

namespace {

namespace fs = std::filesystem;

// Inheritance deeper than this is a loop the names did not reveal (or a theme nobody means).
constexpr int kMaxInheritDepth = 16;
// The themes the toolkit always looks in after the chosen one and what it inherits.
constexpr std::array<std::string_view, 3> kFallbackThemes = {"Adwaita", "gnome", "hicolor"};
// In the toolkit's order of preference when one folder holds several forms of the icon. A
// "-symbolic" icon may come as a recolourable bitmap, "<name>.symbolic.png".
constexpr std::array<std::string_view, 4> kIconExtensions = {".png", ".svg", ".xpm", ".symbolic.png"};
constexpr std::string_view kDefaultTheme = "Adwaita";

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct KeyFile {
  GKeyFile* file = g_key_file_new();
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() { g_key_file_free(file); }
  bool load(const fs::path& path) {
    return g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) != FALSE;
  }
  std::optional<std::string> text(const char* group, const char* key) const {
    gchar* value = g_key_file_get_string(file, group, key, nullptr);
    if (!value) return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
  }
  // A missing, negative or unreadable number gives `fallback`.
  std::uint32_t number(const char* group, const char* key, std::uint32_t fallback) const {
    GError* error = nullptr;
    const gint value = g_key_file_get_integer(file, group, key, &error);
    if (error) {
      g_error_free(error);
      return fallback;
    }
    return value < 0 ? fallback : static_cast<std::uint32_t>(value);
  }
  // The theme index separates its lists with commas, unlike desktop entries.
  std::vector<std::string> list(const char* group, const char* key) const {
    std::vector<std::string> out;
    const std::optional<std::string> value = text(group, key);
    if (!value) return out;
    std::string_view rest = *value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
};

std::optional<std::string> theme_named_in(const fs::path& settings_file) {
  KeyFile settings;
  if (!settings.load(settings_file)) return std::nullopt;
  auto name = settings.text("Settings", "gtk-icon-theme-name");
  if (name && name->empty()) return std::nullopt;
  return name;
}

// A name that stays inside the folder it is looked up in.
bool plain_icon_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> icon_file_in(const fs::path& folder, std::string_view name) {
  for (const std::string_view ext : kIconExtensions) {
    fs::path candidate = folder / (std::string(name) + std::string(ext));
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

IconThemePlaces toolkit_icon_theme_places() {
  IconThemePlaces places;
  places.search_path.push_back(fs::path(g_get_user_data_dir()) / "icons");
  places.search_path.push_back(fs::path(g_get_home_dir()) / ".icons");
  const gchar* const* data_dirs = g_get_system_data_dirs();
  for (const gchar* const* dir = data_dirs; dir && *dir; ++dir)
    places.search_path.push_back(fs::path(*dir) / "icons");
  for (const gchar* const* dir = data_dirs; dir && *dir; ++dir)
    places.search_path.push_back(fs::path(*dir) / "pixmaps");

  // The toolkit reads the files from the least to the most personal, each overriding the last;
  // the first that names a theme here, from the most personal on, is the one that won.
  std::vector<fs::path> settings_files{fs::path(g_get_user_config_dir()) / "gtk-3.0" / "settings.ini"};
  for (const gchar* const* dir = g_get_system_config_dirs(); dir && *dir; ++dir)
    settings_files.push_back(fs::path(*dir) / "gtk-3.0" / "settings.ini");
  settings_files.push_back("/etc/gtk-3.0/settings.ini");
  settings_files.push_back("/usr/share/gtk-3.0/settings.ini");
  places.theme = std::string(kDefaultTheme);
  for (const fs::path& file : settings_files) {
    if (auto name = theme_named_in(file)) {
      places.theme = std::move(*name);
      break;
    }
  }
  return places;
}

IconThemeFiles::IconThemeFiles(const IconThemePlaces& places) : search_path_(places.search_path) {
  add_theme(places.theme, 0);
  for (const std::string_view name : kFallbackThemes) add_theme(std::string(name), 0);
}

void IconThemeFiles::add_theme(const std::string& name, int depth) {
  if (depth > kMaxInheritDepth || !plain_icon_name(name)) return;
  for (const Theme& theme : themes_) {
    if (theme.name == name) return;
  }
  Theme theme;
  theme.name = name;
  KeyFile index;
  bool read = false;
  std::vector<fs::path> roots;  // <search folder>/<name> that exist, in search order
  for (const fs::path& folder : search_path_) {
    const fs::path root = folder / name;
    if (!folder_at(root)) continue;
    roots.push_back(root);
    // The first index found describes the theme; its folders may lie in any of the roots.
    if (!read) read = index.load(root / "index.theme");
  }
  if (!read) return;
  std::vector<std::string> subdirs = index.list("Icon Theme", "Directories");
  for (std::string& scaled : index.list("Icon Theme", "ScaledDirectories"))
    subdirs.push_back(std::move(scaled));
  for (const std::string& subdir : subdirs) {
    const char* group = subdir.c_str();
    Dir dir;
    // Themes list many folders that no installation has; looking only in those present saves
    // most of the lookups' file system calls.
    for (const fs::path& root : roots) {
      if (folder_at(root / subdir)) dir.folders.push_back(root / subdir);
    }
    if (dir.folders.empty()) continue;
    dir.size = index.number(group, "Size", 0);
    if (dir.size == 0) continue;  // a folder without a size cannot be matched
    dir.scale = std::max<std::uint32_t>(1, index.number(group, "Scale", 1));
    dir.min_size = index.number(group, "MinSize", dir.size);
    dir.max_size = index.number(group, "MaxSize", dir.size);
    dir.threshold = index.number(group, "Threshold", 2);
    const std::string type = index.text(group, "Type").value_or("Threshold");
    dir.type = type == "Fixed"      ? DirType::kFixed
               : type == "Scalable" ? DirType::kScalable
                                    : DirType::kThreshold;
    theme.dirs.push_back(std::move(dir));
  }
  const std::vector<std::string> parents = index.list("Icon Theme", "Inherits");
  themes_.push_back(std::move(theme));
  for (const std::string& parent : parents) add_theme(parent, depth + 1);
}

std::uint32_t IconThemeFiles::size_distance(const Dir& dir, std::uint32_t size) {
  const auto distance_to = [size](std::uint64_t low, std::uint64_t high) -> std::uint32_t {
    if (size < low) return static_cast<std::uint32_t>(std::min<std::uint64_t>(low - size, UINT32_MAX));
    if (size > high) return static_cast<std::uint32_t>(std::min<std::uint64_t>(size - high, UINT32_MAX));
    return 0;
  };
  const std::uint64_t scale = dir.scale;
  switch (dir.type) {
    case DirType::kFixed:
      return distance_to(std::uint64_t{dir.size} * scale, std::uint64_t{dir.size} * scale);
    case DirType::kScalable:
      return distance_to(std::uint64_t{dir.min_size} * scale, std::uint64_t{dir.max_size} * scale);
    case DirType::kThreshold: {
      const std::uint64_t low = dir.size > dir.threshold ? dir.size - dir.threshold : 0;
      return distance_to(low * scale, (std::uint64_t{dir.size} + dir.threshold) * scale);
    }
  }
  return UINT32_MAX;
}

std::optional<ThemeIconFile> IconThemeFiles::find_in(const Theme& theme, std::string_view name,
                                                     std::uint32_t size) const {
  // A folder whose range holds the size wins; of several, a fixed-size one beats a scalable one
  // and the nearest nominal size wins (a scalable icon drawn small loses the detail that a folder
  // made for small sizes keeps). Without one, a larger icon beats any smaller one, the nearest of
  // its side first: shrinking keeps an icon sharp, enlarging blurs it. This is the toolkit's pick
  // for all but a few folders of unusual ranges (the test measures how often the two agree).
  struct Pick {
    const Dir* dir = nullptr;
    fs::path file;
    bool matches = false;
    bool larger = false;
    std::uint32_t rank = UINT32_MAX;
  } best;
  for (const Dir& dir : theme.dirs) {
    std::optional<fs::path> file;
    for (const fs::path& folder : dir.folders) {
      if ((file = icon_file_in(folder, name))) break;
    }
    if (!file) continue;
    const std::uint32_t distance = size_distance(dir, size);
    const std::uint64_t nominal = std::uint64_t{dir.size} * dir.scale;
    Pick pick{&dir, std::move(*file), distance == 0 && dir.scale == 1, false, distance};
    if (pick.matches) {
      pick.rank = dir.type == DirType::kScalable ? UINT32_MAX - 1
                  : dir.size > size              ? dir.size - size
                                                 : size - dir.size;
    } else {
      pick.larger = nominal > size;
    }
    bool better = best.dir == nullptr;
    if (!better && pick.matches != best.matches) {
      better = pick.matches;
    } else if (!better && pick.larger != best.larger) {
      better = pick.larger;
    } else if (!better) {
      // Of two equally near, the larger one again.
      better = pick.rank < best.rank ||
               (pick.rank == best.rank && nominal > std::uint64_t{best.dir->size} * best.dir->scale);
    }
    if (better) best = std::move(pick);
    if (best.matches && best.rank == 0) break;
  }
  if (!best.dir) return std::nullopt;
  ThemeIconFile found{std::move(best.file), std::nullopt};
  if (best.dir->type == DirType::kScalable) found.draw_at = size;
  return found;
}

std::optional<ThemeIconFile> IconThemeFiles::find(std::string_view name, std::uint32_t size) const {
  if (!plain_icon_name(name) || size == 0) return std::nullopt;
  for (const Theme& theme : themes_) {
    if (auto found = find_in(theme, name, size)) return found;
  }
  for (const fs::path& folder : search_path_) {
    if (auto file = icon_file_in(folder, name)) return ThemeIconFile{std::move(*file), size};
  }
  return std::nullopt;
}

std::vector<std::string> IconThemeFiles::chain() const {
  std::vector<std::string> names;
  for (const Theme& theme : themes_) names.push_back(theme.name);
  return names;
}

std::optional<IconPixels> load_theme_file_icon(const IconThemeFiles& theme, std::string_view name,
                                               std::uint32_t size) {
  const std::optional<ThemeIconFile> found = theme.find(name, size);
  if (!found) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = found->draw_at ? gdk_pixbuf_new_from_file_at_size(
                                           found->file.c_str(), static_cast<int>(*found->draw_at),
                                           static_cast<int>(*found->draw_at), &error)
                                     : gdk_pixbuf_new_from_file(found->file.c_str(), &error);
  if (error) g_error_free(error);
  if (!pixbuf) return std::nullopt;
  IconPixels pixels = pixbuf_to_rgba(pixbuf);
  g_object_unref(pixbuf);
  return pixels;
}

}  // namespace vandrelle::com::icon
