#include "core/com/bookmarks/discovery.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::bookmarks {
namespace {

namespace fs = std::filesystem;
using records::BrowserKind;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DiscoveryTest, FindsChromiumAndFirefoxProfilesInRootOrder) {
  base::testing::TempDir home("bookmarks-home-");
  const fs::path h = home.path();
  // Chrome: names from "Local State" (trimmed, empty falls back), a folder named only there, a
  // "Profile " folder without a name, a named folder without a store, and last_used.
  const fs::path chrome = h / ".config/google-chrome";
  write(chrome / "Local State",
        R"({"profile":{"info_cache":{"Default":{"name":"  Personal "},"Profile 1":{"name":"   "},
            "Work":{"name":"Job"},"Ghost":{"name":"No store"}},"last_used":"Work"}})");
  for (auto f : {"Default", "Profile 1", "Work"}) write(chrome / f / "Bookmarks", "{}");
  write(chrome / "Unlisted" / "Bookmarks", "{}");
  // Opera keeps its store in the root itself.
  write(h / ".config/opera/Bookmarks", "{}");
  // A flatpak Brave without "Local State".
  const fs::path brave = h / ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser";
  write(brave / "Default/Bookmarks", "{}");
  write(brave / "Profile 3/Bookmarks", "{}");
  // Firefox: a backslash path, a duplicated section, shared names, an empty name, an absolute path
  // of another system, and an installs.ini that overrides Default=1.
  const fs::path ff = h / ".mozilla/firefox";
  write(ff / "profiles.ini",
        "\xEF\xBB\xBF"
        "Stray=1\r\n[ Profile0 ]\r\nName=main\r\nIsRelative=1\r\nPath=Profiles\\abc.main\r\nDefault=1\r\n"
        "[Profile1]\nName=dup\nPath=x.dup\n[Profile2]\nName=dup\nPath=y.dup\n[Profile3]\nPath=z.empty\n"
        "[Profile4]\nName=main\nIsRelative=1\nPath=Profiles/abc.main\n"
        "[Profile5]\nName=abs\nIsRelative=0\nPath=C:\\Users\\x\\ff\n");
  write(ff / "installs.ini", "[4F96D1932A9F858E]\nDefault=x.dup\n");
  for (auto f : {"Profiles/abc.main", "x.dup", "y.dup", "z.empty"}) write(ff / f / "places.sqlite", "");

  const auto sources = discover_browser_profiles(h);
  struct Expect {
    BrowserKind kind;
    std::string install, dir, path, name;
    bool last_used, unique;
  };
  const std::vector<Expect> expected = {
      {BrowserKind::kChrome, "native", "Default", (chrome / "Default").string(), "Personal", false, true},
      {BrowserKind::kChrome, "native", "Profile 1", (chrome / "Profile 1").string(), "Profile 1", false,
       true},
      {BrowserKind::kChrome, "native", "Work", (chrome / "Work").string(), "Job", true, true},
      {BrowserKind::kOpera, "native", "", (h / ".config/opera").string(), "Opera", true, true},
      {BrowserKind::kBrave, "flatpak", "Default", (brave / "Default").string(), "Default", true, true},
      {BrowserKind::kBrave, "flatpak", "Profile 3", (brave / "Profile 3").string(), "Profile 3", false, true},
      {BrowserKind::kFirefox, "native", "Profiles\\abc.main", (ff / "Profiles/abc.main").string(), "main",
       false, false},
      {BrowserKind::kFirefox, "native", "x.dup", (ff / "x.dup").string(), "dup", true, false},
      {BrowserKind::kFirefox, "native", "y.dup", (ff / "y.dup").string(), "dup", false, false},
      {BrowserKind::kFirefox, "native", "z.empty", (ff / "z.empty").string(), "z.empty", false, false},
  };
  ASSERT_EQ(sources.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = sources[i];
    const auto& e = expected[i];
    EXPECT_EQ(s.browser, e.kind);
    EXPECT_EQ(s.install, e.install);
    EXPECT_EQ(s.profile_dir, e.dir);
    EXPECT_EQ(s.profile_path, e.path);
    EXPECT_EQ(s.profile_name, e.name);
    EXPECT_EQ(s.is_last_used_profile, e.last_used);
    EXPECT_EQ(s.profile_name_unique, e.unique);
    EXPECT_EQ(s.browser_label, browser_label(e.kind));
    EXPECT_EQ(s.id, make_source_id(e.kind, e.install, e.path));
  }
}

TEST(DiscoveryTest, NoHomeOrEmptyHomeGivesNothing) {
  EXPECT_TRUE(discover_browser_profiles(std::nullopt).empty());
  base::testing::TempDir home("bookmarks-home-");
  EXPECT_TRUE(discover_browser_profiles(home.path()).empty());
}

TEST(DiscoveryTest, SourceIdsAreXxh3OfKindInstallAndPath) {
  // Cache files are named by the id, so it must be 16 lower-case digits that tell kind, packaging
  // and folder apart.
  EXPECT_EQ(make_source_id(BrowserKind::kChrome, "native", "/h/.config/google-chrome/Default").size(), 16u);
  EXPECT_NE(make_source_id(BrowserKind::kChrome, "native", "/p"),
            make_source_id(BrowserKind::kChrome, "snap", "/p"));
  EXPECT_NE(make_source_id(BrowserKind::kOperaGx, "native", "/p"),
            make_source_id(BrowserKind::kOpera, "native", "/p"));
  const std::string id = make_source_id(BrowserKind::kFirefox, "native", "/p");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id, make_source_id(BrowserKind::kFirefox, "native", "/p"));
}

TEST(DiscoveryTest, IniSections) {
  const auto s =
      parse_ini_sections("a=1\n; c\n# d\n[ S ]\n k = v \nk=w\nnoequals\n[T]\r\nx=y=z\r\n[S]\nlast=1");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "S");
  EXPECT_EQ(s[0].entries, (std::map<std::string, std::string>{{"k", "w"}}));
  EXPECT_EQ(s[1].entries, (std::map<std::string, std::string>{{"x", "y=z"}}));
  EXPECT_EQ(s[2].entries, (std::map<std::string, std::string>{{"last", "1"}}));
}

TEST(DiscoveryTest, DefaultBrowserNames) {
  const std::vector<std::pair<std::string, std::optional<BrowserKind>>> cases = {
      {"google-chrome.desktop\n", BrowserKind::kChrome},
      {"chromium-browser.desktop", BrowserKind::kChromium},
      {"microsoft-edge.desktop", BrowserKind::kEdge},
      {"firefox.desktop", BrowserKind::kFirefox},
      {"org.mozilla.firefox.desktop", BrowserKind::kFirefox},
      {"  Brave-Browser.desktop ", BrowserKind::kBrave},
      {"opera.desktop", BrowserKind::kOpera},
      {"epiphany.desktop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(browser_from_desktop_file(text), kind) << text;
}

}  // namespace
}  // namespace vandrelle::com::bookmarks

namespace vandrelle::com::bookmarks {
namespace {

// The only test of this binary that asks for the default browser: the answer is kept for a minute
// process-wide, so a second run of "xdg-settings" within it would not happen.
TEST(DefaultBrowserTest, AsksXdgSettingsOncePerMinute) {
  base::testing::TempDir dir("bookmarks-xdg-");
  const fs::path count = dir / "count";
  write(dir / "xdg-settings",
        "#!/bin/sh\necho run >> '" + count.string() +
            "'\n[ \"$1 $2\" = 'get default-web-browser' ] && echo 'org.mozilla.firefox.desktop'\n");
  fs::permissions(dir / "xdg-settings", fs::perms(0755));
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  const auto first = find_default_browser();
  const auto second = find_default_browser();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(first, BrowserKind::kFirefox);
  EXPECT_EQ(second, BrowserKind::kFirefox);
  std::ifstream in(count);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n");
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
