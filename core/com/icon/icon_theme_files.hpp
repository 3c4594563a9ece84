// The desktop's icon theme read straight from its files (each theme's "index.theme" and the icons
// in the folders it lists), for the icons of this machine when the toolkit cannot give them: a
// daemon started without a display, or one whose toolkit has not started in time. It makes the
// toolkit's own choices where they show: the same icon folders, the theme the toolkit's settings
// file names, the same chain of inherited themes and the same pick of folder for a size, so the
// person sees the file the toolkit would have drawn.
//
// Nothing here uses the toolkit itself: GLib's key files and gdk-pixbuf only, which any thread may
// call. An IconThemeFiles is read once when made and is read-only afterwards, so one instance may
// serve several threads; icons added to the theme later are found by a new instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/icon/icon_types.hpp"

namespace vandrelle::com::icon {

struct IconThemePlaces {
  // The folders that hold themes (and unthemed icons), searched in this order.
  std::vector<std::filesystem::path> search_path;
  // The theme to begin with; its inherited themes and the fallback themes follow it.
  std::string theme;
};

// What the toolkit of this process would use: $XDG_DATA_HOME/icons, ~/.icons, each
// $XDG_DATA_DIRS/icons, then each $XDG_DATA_DIRS/pixmaps; the theme that "gtk-icon-theme-name" of
// the [Settings] group of "gtk-3.0/settings.ini" names in the user's configuration folder, else in
// the system's configuration folders, else "Adwaita".
IconThemePlaces toolkit_icon_theme_places();

// One icon file the theme offers for a size.
struct ThemeIconFile {
  std::filesystem::path file;
  // The edge the icon is drawn at: the size asked for from folders of any size (scalable ones, and
  // the unthemed folders), else none: the file is drawn at its own size, as the toolkit draws it.
  std::optional<std::uint32_t> draw_at;
};

class IconThemeFiles {
 public:
  // Reads the index of the theme, of every theme it inherits (at any depth) and of the fallback
  // themes "Adwaita", "gnome" and "hicolor", each once. Themes that are missing are skipped.
  explicit IconThemeFiles(const IconThemePlaces& places);

  // The file of the icon `name` (no extension) for an edge of `size` pixels: the first theme of
  // the chain that has the name answers with its folder that fits the size best, else the first
  // "<name>.png", ".svg" or ".xpm" directly in a search folder. None when nothing has it. Names
  // holding "/" or starting with "." are never found: they would leave the theme's folders.
  std::optional<ThemeIconFile> find(std::string_view name, std::uint32_t size) const;

  // The theme names of the chain in lookup order (for tests and the log).
  std::vector<std::string> chain() const;

 private:
  enum class DirType : std::uint8_t { kFixed, kScalable, kThreshold };
  struct Dir {
    std::vector<std::filesystem::path> folders;  // <root>/<subdir> of each root that has it
    std::uint32_t size = 0;
    std::uint32_t scale = 1;
    std::uint32_t min_size = 0;
    std::uint32_t max_size = 0;
    std::uint32_t threshold = 2;
    DirType type = DirType::kThreshold;
  };
  struct Theme {
    std::string name;
    std::vector<Dir> dirs;  // in the order the index lists them, those present in some root
  };

  void add_theme(const std::string& name, int depth);
  static std::uint32_t size_distance(const Dir& dir, std::uint32_t size);
  std::optional<ThemeIconFile> find_in(const Theme& theme, std::string_view name, std::uint32_t size) const;

  std::vector<std::filesystem::path> search_path_;
  std::vector<Theme> themes_;
};

// The pixels of the icon `name` at `size` from the theme's files, drawn as the toolkit draws a
// theme icon; none when the theme has no such icon or its file does not load.
std::optional<IconPixels> load_theme_file_icon(const IconThemeFiles& theme, std::string_view name,
                                               std::uint32_t size);

}  // namespace vandrelle::com::icon
