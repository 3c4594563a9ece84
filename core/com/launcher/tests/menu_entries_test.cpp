#include "core/com/launcher/menu_entries.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::launcher {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string entry(const std::string& body) { return "[Desktop Entry]\nType=Application\nExec=x\n" + body; }

// Two application folders as a system has them: the person's own first, then the system's.
class MenuEntriesTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-menu-"};
  fs::path own_ = tmp_ / "home/applications";
  fs::path system_ = tmp_ / "usr/applications";
  void SetUp() override {
    write(system_ / "org.gnome.Nautilus.desktop", entry("Name=Files\nName[de]=Dateien\nGenericName=File "
                                                        "Manager\nKeywords=folder;manager;explore;disk;\n"));
    write(system_ / "firefox-esr.desktop", entry("Name=Firefox ESR\nGenericName=Web Browser\n"));
    write(system_ / "org.kde.dolphin.desktop", entry("Name=Dolphin\nGenericName=File Manager\n"));
    // What menus do not list.
    write(system_ / "hidden-tool.desktop", entry("Name=Hidden Tool\nNoDisplay=true\n"));
    write(system_ / "removed.desktop", entry("Name=Removed Tool\nHidden=true\n"));
    write(system_ / "link.desktop", "[Desktop Entry]\nType=Link\nName=Some Link\nURL=http://x/\n");
    write(system_ / "other-group.desktop",
          "[Desktop Action new]\nName=Other Group\n[Desktop Entry]\nType=Application\n");
    write(system_ / "notes.txt", "Name=Not an entry\n");
    // A vendor folder: its ID is "kde4-kcalc.desktop".
    write(system_ / "kde4/kcalc.desktop", entry("Name=KCalc\nKeywords=calculator\\;math;\n"));
    // The person's entry of an ID the system has too hides the system's.
    write(own_ / "org.kde.dolphin.desktop", entry("Name=My Dolphin\n"));
    // Escapes in names.
    write(own_ / "spaced.desktop", entry("Name=Two\\sWords\n"));
  }
  std::vector<std::string> languages_ = {"de_DE", "de"};
  std::vector<MenuEntry> entries() const { return read_menu_entries({own_, system_}, languages_); }
  std::vector<std::string> found(const std::string& query) const {
    std::vector<std::string> names;
    for (const MenuEntry& e : entries())
      if (menu_entry_matches(e, query)) names.push_back(e.path.filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(MenuEntriesTest, FindsEntriesByTheNamesMenusShow) {
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"files", {"org.gnome.Nautilus.desktop"}},
      {"FILES", {"org.gnome.Nautilus.desktop"}},
      {"dateien", {"org.gnome.Nautilus.desktop"}},  // the person's language
      {"explore", {"org.gnome.Nautilus.desktop"}},  // a keyword
      {"web browser", {"firefox-esr.desktop"}},     // every word, in one name or several
      {"browser web", {"firefox-esr.desktop"}},
      {"file manager", {"org.gnome.Nautilus.desktop"}},  // the person's Dolphin has no such name
      {"dolph", {"org.kde.dolphin.desktop"}},
      {"fire*", {"firefox-esr.desktop"}},  // a wildcard word matches a whole name
      {"*fox", {}},
      // An escaped ";" stays in the keyword: no keyword starts with "math".
      {"calculator;m*", {"kcalc.desktop"}},
      {"math*", {}},
      {"two words", {"spaced.desktop"}},
      {"hidden", {}},
      {"removed", {}},
      {"link", {}},
      {"other group", {}},
      {"web files", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.query), c.found) << c.query;
  // Another language's names are not this person's menu.
  languages_ = {"fr"};
  EXPECT_EQ(found("dateien"), std::vector<std::string>{});
  EXPECT_EQ(found("files"), std::vector<std::string>{"org.gnome.Nautilus.desktop"});
  // The person's own entry came first and hid the system's of the same ID.
  for (const MenuEntry& e : entries()) {
    if (e.path.filename() == "org.kde.dolphin.desktop") {
      EXPECT_EQ(e.path.parent_path(), own_);
    }
  }
}

TEST(MenuLanguagesTest, LocaleKeysMostSpecificFirst) {
  struct Case {
    const char* lc_all;
    const char* lang;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", "de_DE.UTF-8", {"de_DE", "de"}},
      {"sr_RS.UTF-8@latin", "de_DE.UTF-8", {"sr_RS@latin", "sr_RS", "sr@latin", "sr"}},
      {"", "fr", {"fr"}},
      {"", "C.UTF-8", {}},
      {"POSIX", "de_DE.UTF-8", {}},
      {"", "", {}},
  };
  for (const char* name : {"VANDRELLE_REAL_ENV_LC_ALL", "VANDRELLE_REAL_ENV_LC_MESSAGES",
                           "VANDRELLE_REAL_ENV_LANG", "LC_MESSAGES"})
    ::unsetenv(name);
  for (const Case& c : cases) {
    ::setenv("LC_ALL", c.lc_all, 1);
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(menu_languages(), c.keys) << c.lc_all << " " << c.lang;
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

TEST_F(MenuEntriesTest, RowsOnlyForRequestsThatEntriesOutsideTheDrivesCanAnswer) {
  records::SearchReqJson request;
  request.mode = "wildcard";
  request.search_content = "file manager";
  request.kind = 0;
  const auto rows_for = [&](const records::SearchReqJson& r) { return menu_entry_rows(r, {own_, system_}); };
  const auto rows = rows_for(request);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "org.gnome.Nautilus.desktop");
  EXPECT_EQ(rows[0].full_path, (system_ / "org.gnome.Nautilus.desktop").string());
  EXPECT_FALSE(rows[0].folder);
  EXPECT_GT(rows[0].size, 0u);
  EXPECT_GT(rows[0].modified, 116444736000000000ull);

  // The shorter path first, as the launcher orders its shortcuts.
  request.search_content = "d";
  const auto several = rows_for(request);
  ASSERT_GE(several.size(), 2u);
  for (std::size_t i = 1; i < several.size(); ++i)
    EXPECT_LE(several[i - 1].full_path.size(), several[i].full_path.size());

  request.search_content = "files";
  struct Case {
    const char* what;
    std::function<void(records::SearchReqJson&)> change;
    bool rows;
  };
  const Case cases[] = {
      {"as sent", [](auto&) {}, true},
      {"files only", [](auto& r) { r.kind = 2; }, true},
      {"desktop files", [](auto& r) { r.kind = 2, r.ext = std::vector<std::string>{"DESKTOP"}; }, true},
      {"names and pinyin",
       [](auto& r) {
         r.content_plugin = std::vector<std::string>{"", "pinyin"};
       },
       true},
      {"folders only", [](auto& r) { r.kind = 1; }, false},
      {"other extensions", [](auto& r) { r.kind = 2, r.ext = std::vector<std::string>{"pdf"}; }, false},
      {"regex", [](auto& r) { r.mode = "regex"; }, false},
      {"pinyin only", [](auto& r) { r.content_plugin = std::vector<std::string>{"pinyin"}; }, false},
      {"path filter", [](auto& r) { r.path = "/opt"; }, false},
      {"size bound", [](auto& r) { r.size_left = 1; }, false},
      {"time bound", [](auto& r) { r.modified_right = 1; }, false},
      {"drive scope",
       [](auto& r) {
         r.drive_scope = records::DriveScopeJson{{0}, false};
       },
       false},
  };
  for (const Case& c : cases) {
    records::SearchReqJson changed = request;
    c.change(changed);
    EXPECT_EQ(!rows_for(changed).empty(), c.rows) << c.what;
  }
}

}  // namespace
}  // namespace vandrelle::com::launcher
