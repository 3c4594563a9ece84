// The icon theme read from its files against the toolkit itself (this binary runs under xvfb-run):
// for the themes installed on this machine and the test's own, the icons that the content types of
// real files and the desktop entries of installed programs name must resolve to the file GTK picks,
// at sizes between and on the themes' folder sizes.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/icon/icon_theme_files.hpp"
#include "core/com/icon/tests/on_toolkit.hpp"

namespace vandrelle::com::icon {
namespace {

namespace fs = std::filesystem;

using toolkit_testing::on_toolkit;

void add_type_icon_names(const char* type, std::set<std::string>& names) {
  GIcon* icon = g_content_type_get_icon(type);
  if (G_IS_THEMED_ICON(icon)) {
    for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name)
      names.insert(*name);
  }
  g_object_unref(icon);
}

// Icon names as the icon service meets them: those of the content types of files under the given
// folders (at most `per_folder` files each) and the "Icon" values of the installed desktop entries.
std::set<std::string> real_icon_names(std::size_t per_folder) {
  std::set<std::string> names;
  for (const char* folder : {"/usr/share/doc", "/usr/bin", "/usr/share/backgrounds", "/usr/share/sounds",
                             "/usr/share/fonts", "/etc"}) {
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && seen < per_folder; it.increment(ec)) {
      GFile* file = g_file_new_for_path(it->path().c_str());
      GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                          G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
      g_object_unref(file);
      if (!info) continue;
      if (const char* type = g_file_info_get_content_type(info)) add_type_icon_names(type, names);
      g_object_unref(info);
      ++seen;
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it("/usr/share/applications", ec), end; !ec && it != end; it.increment(ec)) {
    GKeyFile* entry = g_key_file_new();
    if (g_key_file_load_from_file(entry, it->path().c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* icon = g_key_file_get_string(entry, "Desktop Entry", "Icon", nullptr)) {
        if (icon[0] != '/') names.insert(icon);
        g_free(icon);
      }
    }
    g_key_file_free(entry);
  }
  return names;
}

struct Disagreement {
  std::string theme, name;
  std::uint32_t size;
  std::string ours, toolkit;
};

// A quality figure rather than an identity: for a few folders of unusual ranges (breeze's scaled
// ones, Adwaita's symbolic icons between its fixed sizes) the toolkit's pick depends on the order
// in which a theme lists its folders, and a handful of icons it keeps inside its library.
TEST(IconThemeFilesTest, PicksTheFileTheToolkitPicks) {
  const std::set<std::string> names = real_icon_names(200);
  ASSERT_GT(names.size(), 40u) << "too few real files to judge by";
  const std::uint32_t sizes[] = {16, 20, 24, 30, 32, 40, 48, 64, 100, 128, 256};
  std::size_t compared = 0;
  std::vector<Disagreement> wrong;
  // The test's own theme (inheriting hicolor), a bitmap theme, a scalable one, and the fallback.
  for (const char* theme_name : {"vtest", "Adwaita", "breeze", "hicolor"}) {
    IconThemePlaces places = toolkit_icon_theme_places();
    places.theme = theme_name;
    const IconThemeFiles ours(places);
    const auto toolkit_files = on_toolkit([&] {
      std::vector<std::string> files;
      GtkIconTheme* theme = gtk_icon_theme_new();
      gtk_icon_theme_set_custom_theme(theme, theme_name);
      for (const std::string& name : names)
        for (const std::uint32_t size : sizes) {
          GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), static_cast<int>(size),
                                                         static_cast<GtkIconLookupFlags>(0));
          const char* file = info ? gtk_icon_info_get_filename(info) : nullptr;
          files.emplace_back(file ? file : "");
          if (info) g_object_unref(info);
        }
      g_object_unref(theme);
      return files;
    });
    std::size_t i = 0, theme_compared = 0, theme_wrong = 0;
    for (const std::string& name : names)
      for (const std::uint32_t size : sizes) {
        const std::string& toolkit = toolkit_files[i++];
        const auto found = ours.find(name, size);
        const std::string mine = found ? found->file.string() : "";
        // Neither has it, or the toolkit answers with a copy inside its library.
        if ((mine.empty() && toolkit.empty()) || toolkit.starts_with("/org/gtk/")) continue;
        ++theme_compared;
        if (mine != toolkit) {
          ++theme_wrong;
          wrong.push_back({theme_name, name, size, mine, toolkit});
        }
      }
    std::printf("%s: %zu of %zu icons agree\n", theme_name, theme_compared - theme_wrong, theme_compared);
    compared += theme_compared;
  }
  ASSERT_GT(compared, 500u);
  const double agreement = 1.0 - static_cast<double>(wrong.size()) / static_cast<double>(compared);
  std::string sample;
  for (std::size_t k = 0; k < wrong.size() && k < 10; ++k)
    sample += "\n  " + wrong[k].theme + " " + wrong[k].name + " @" + std::to_string(wrong[k].size) +
              ": ours " + wrong[k].ours + ", toolkit " + wrong[k].toolkit;
  EXPECT_GE(agreement, 0.90) << wrong.size() << " of " << compared << " differ, among them:" << sample;
  // Never a file where the toolkit has none, or none where it has one.
  for (const Disagreement& d : wrong)
    EXPECT_TRUE(!d.ours.empty() && !d.toolkit.empty()) << d.theme << " " << d.name;
}

}  // namespace
}  // namespace vandrelle::com::icon
