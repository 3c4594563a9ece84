// The icon theme read from its files, on a theme tree written by the test: the chain of themes
// (inheritance with a loop in it, the fallback theme, the unthemed folders), the pick of a folder
// for a size, and names that must not leave the theme's folders.
#include "core/com/icon/icon_theme_files.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::icon {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, so a caller gives only the full path. The content is plain text,
// not an image: the cases below compare paths and sizes, never pixels.
void icon(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "not drawn here";
}

TEST(IconThemeFilesTest, ChainFoldersAndSizes) {
  base::testing::TempDir tmp("vandrelle-theme-files-");
  const fs::path user = tmp / "user", system = tmp / "system";
  fs::create_directories(user / "mine");
  // The stream is a temporary, closed at the end of the statement, so the index is on disk before
  // it is read. `mine` names itself as a parent, and 32-pixel `absent/apps` is listed but never
  // created.
  std::ofstream(user / "mine" / "index.theme")
      << "[Icon Theme]\nName=mine\nInherits=parent,mine\n"
         "Directories=16/apps,48/apps,big/apps,nosize/apps,absent/apps\n\n"
         "[16/apps]\nSize=16\nType=Fixed\n\n[48/apps]\nSize=48\nType=Fixed\n\n"
         "[big/apps]\nSize=128\nMinSize=96\nMaxSize=256\nType=Scalable\n\n[nosize/apps]\nType=Fixed\n\n"
         "[absent/apps]\nSize=32\nType=Fixed\n";
  for (const char* dir : {"16/apps", "48/apps", "big/apps"}) icon(user / "mine" / dir / "app.png");
  // This name exists nowhere else, so a hit could only come from the section that has no Size.
  icon(user / "mine" / "nosize/apps/sizeless.png");
  // Folders of one theme may sit in several search folders; the index is read from the first.
  icon(system / "mine" / "48/apps/second-root.svg");
  fs::create_directories(system / "parent");
  // Inheriting `mine` closes the loop between the two themes.
  std::ofstream(system / "parent" / "index.theme")
      << "[Icon Theme]\nInherits=mine\nDirectories=32\n\n[32]\nSize=32\n";
  icon(system / "parent" / "32" / "from-parent.png");
  // An exact 32-pixel match, yet the size 32 case expects the 48-pixel file of `mine`: order in
  // the chain outranks fit.
  icon(system / "parent" / "32" / "app.png");
  fs::create_directories(system / "hicolor");
  // No index above inherits `hicolor`, so its place in the chain comes from the reader.
  std::ofstream(system / "hicolor" / "index.theme")
      << "[Icon Theme]\nDirectories=22\n\n[22]\nSize=22\nType=Fixed\n";
  icon(system / "hicolor" / "22" / "from-fallback.xpm");
  icon(system / "loose.png");
  icon(system / "folder-symbolic.symbolic.png");
  // One level above both search folders, so `../outside` pasted into a path would reach a real
  // file.
  icon(tmp / "outside.png");

  const IconThemeFiles theme({{user, system}, "mine"});
  EXPECT_EQ(theme.chain(), (std::vector<std::string>{"mine", "parent", "hicolor"}));
  // At 20, the 16-pixel folder is 4 away and the 48-pixel one 28, but the larger wins. At 400
  // nothing is large enough, so 256 (144 away) beats 48 (352 away).
  struct Case {
    const char* what;
    std::string name;
    std::uint32_t size;
    std::optional<fs::path> file;
    // Empty for picks from fixed folders, whatever size was asked; scalable and unthemed picks
    // carry the requested size, even 400 from a folder that ends at 256.
    std::optional<std::uint32_t> draw_at;
  } cases[] = {
      {"a fixed folder of the size", "app", 16, user / "mine/16/apps/app.png", std::nullopt},
      {"a larger folder beats a nearer smaller one", "app", 20, user / "mine/48/apps/app.png", std::nullopt},
      {"a larger scalable folder, drawn at the size", "app", 60, user / "mine/big/apps/app.png", 60},
      {"inside the scalable range", "app", 100, user / "mine/big/apps/app.png", 100},
      {"above every folder: the nearest", "app", 400, user / "mine/big/apps/app.png", 400},
      {"the theme itself before what it inherits", "app", 32, user / "mine/48/apps/app.png", std::nullopt},
      {"a folder in the second search folder", "second-root", 48, system / "mine/48/apps/second-root.svg",
       std::nullopt},
      {"an inherited theme", "from-parent", 48, system / "parent/32/from-parent.png", std::nullopt},
      {"the fallback theme", "from-fallback", 48, system / "hicolor/22/from-fallback.xpm", std::nullopt},
      {"unthemed, drawn at the size", "loose", 24, system / "loose.png", 24},
      {"a recolourable symbolic bitmap", "folder-symbolic", 16, system / "folder-symbolic.symbolic.png", 16},
      {"a folder without a size is never used", "sizeless", 16, std::nullopt, std::nullopt},
      {"missing", "nowhere", 16, std::nullopt, std::nullopt},
      {"a name that climbs out", "../outside", 16, std::nullopt, std::nullopt},
      {"a hidden name", ".loose", 16, std::nullopt, std::nullopt},
      {"size 0", "app", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = theme.find(c.name, c.size);
    // Fatal, because the lines below dereference both optionals and rely on them being filled
    // together.
    ASSERT_EQ(found.has_value(), c.file.has_value()) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->file, *c.file) << c.what;
    EXPECT_EQ(found->draw_at, c.draw_at) << c.what;
  }
  // A theme that is not installed leaves the fallback.
  const IconThemeFiles missing({{user, system}, "not-installed"});
  EXPECT_EQ(missing.chain(), std::vector<std::string>{"hicolor"});
}

}  // namespace
}  // namespace vandrelle::com::icon
