// Dolphin's recent folders from an activity database the test makes (a real SQLite file), the
// window objects in its introspection text, and the folder URL its isUrlOpen takes.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"
#include "desktop/context_dialog/linux/file_manager/browser_windows.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/identity.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;

// Runs the file-manager helpers on fixed inputs and compares exact results. The database test
// fills a SQLite file through exec, closes it, then reads it by path and through variables that
// ScopedEnv sets and gives back. The other tests need no running file manager: they pass text,
// names, titles and window lists straight in, and the location bar test adds real folders in a
// temporary directory. In the title and window tests an ambiguous input gives no folder instead of
// a guess.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  // A failed ASSERT_EQ returns from this helper alone; the calling test carries on.
  ASSERT_EQ(::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// An environment variable set for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable, which differs from setting it empty. The old value is
  // copied first, because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // No value means the variable was not set, so the destructor unsets it; one that was set but
  // empty comes back empty.
  std::optional<std::string> old_;
};

TEST(DolphinRecentTest, NewestFirstEachFolderOnceFromAReadOnlyDatabase) {
  base::testing::TempDir dir;
  // This is the path the lookup adds to the user data directory, so one file serves both the reads
  // by path and the read through XDG_DATA_HOME.
  const fs::path db_path = dir.path() / "kactivitymanagerd/resources/database";
  fs::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(::sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  exec(db,
       "CREATE TABLE ResourceEvent (usedActivity TEXT, initiatingAgent TEXT, targettedResource TEXT, "
       "start INTEGER, end INTEGER)");
  // (resource, agent, start, end), inserted in rowid order.
  exec(db,
       "INSERT INTO ResourceEvent (targettedResource, initiatingAgent, start, end) VALUES "
       "('file:///home/u/A', 'org.kde.dolphin', 10, 20),"
       "('/home/u/A/', 'org.kde.dolphin', 30, 0),"
       "('file:///home/u/B', 'org.kde.dolphin', 25, 25),"
       "('file:///home/u/Tie', 'org.kde.dolphin', 25, 1),"
       "('remote:/', 'org.kde.dolphin', 90, 90),"
       "('file:///home/u/Q?x=1', 'org.kde.dolphin', 80, 80),"
       "(NULL, 'org.kde.dolphin', 70, 70),"
       "('file:///home/u/Other', 'org.kde.kate', 100, 100),"
       "('file:///home/u/A', 'org.kde.dolphin', 1, 1),"
       "('file:///home/u/a%20b', 'org.kde.dolphin', 2, 3)");
  ::sqlite3_close(db);
  struct stat before {};
  ASSERT_EQ(::stat(db_path.c_str(), &before), 0);

  // A leads through its second row (start 30), whose plain path with a trailing slash counts as
  // the same folder as the file URL. Tie and B both start at 25, and the row inserted later wins.
  // Ordering by end alone would put B (25) before A (20).
  const std::vector<std::string> all{"/home/u/A", "/home/u/Tie", "/home/u/B", "/home/u/a b"};
  EXPECT_EQ(*read_dolphin_recent_locations(db_path, 256), all);
  // The five newest Dolphin rows are remote:/ (90), the URL with a query (80), the NULL (70), A
  // (30) and Tie (25); the first three give no folder. The Kate row (100) takes no place in the
  // limit, or Tie would drop out.
  EXPECT_EQ(*read_dolphin_recent_locations(db_path, 5),
            (std::vector<std::string>{"/home/u/A", "/home/u/Tie"}))
      << "the limit counts rows, also those skipped";

  // Found through the user data directory: XDG_DATA_HOME, or HOME when it is empty.
  {
    ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
    EXPECT_EQ(*read_dolphin_recent_locations(256), all);
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(activity_database_path(),
              fs::path("/home/u/.local/share/kactivitymanagerd/resources/database"));
    // Hides the HOME set just above; being destroyed first, it gives that value back before the
    // outer object restores the original.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(read_dolphin_recent_locations(256).error().message, "The user data directory is unavailable");
  }

  // Only read: the file is unchanged and no journal or new database appears.
  struct stat after {};
  ASSERT_EQ(::stat(db_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // sqlite3_open creates a missing file by default, so an error alone would not prove that nothing
  // was written.
  const fs::path missing = dir.path() / "nothing/database";
  EXPECT_FALSE(read_dolphin_recent_locations(missing, 8));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  // SQLite reads the header only when a statement needs it, so opening plain text can succeed and
  // the error must be caught at a later step.
  const fs::path not_a_db = dir.path() / "plain";
  std::ofstream(not_a_db) << "this is not a database, just text long enough to be read as a header";
  EXPECT_FALSE(read_dolphin_recent_locations(not_a_db, 8));
}

TEST(DolphinBusTest, WindowNodesServicesAndFolderUrls) {
  // A window node is "Dolphin_" followed by nothing or by a suffix such as a number; a dot, a
  // slash, a hyphen in place of the underscore or a small d rules it out. The last element is cut
  // off before its closing quote and still counts, so the text need not be well-formed XML.
  const std::string xml =
      R"(<node><interface name="org.freedesktop.DBus.Introspectable"/>)"
      R"(<node name="Dolphin_1"/><node name="Dolphin-1"/><node name="dolphin_1"/><node name="Dolphin_1.x"/>)"
      R"(<node name="Dolphin_"/><node name="Dolphin_2"/><node name="Dolphin_1/actions"/><node name="Dolphin"/>)"
      R"(<node name="Dolphin_3)";
  EXPECT_EQ(dolphin_window_nodes(xml),
            (std::vector<std::string>{"Dolphin_1", "Dolphin_", "Dolphin_2", "Dolphin_3"}));

  struct Service {
    const char* name;
    bool dolphin;
  };
  // The match is a case-sensitive prefix: the process suffix "-4711" passes, and so does
  // "dolphinx".
  for (const Service s : {Service{"org.kde.dolphin", true}, Service{"org.kde.dolphin-4711", true},
                          Service{"org.kde.dolphinx", true}, Service{"org.kde.dolphi", false},
                          Service{"org.kde.Dolphin", false}, Service{":1.42", false}})
    EXPECT_EQ(is_dolphin_service(s.name), s.dolphin) << s.name;

  struct Url {
    const char* path;
    const char* url;
  };
  // Escaping works on bytes: the one character in the last path is three UTF-8 bytes and becomes
  // three escapes in capital hex. Slashes stay, and a literal % becomes %25.
  for (const Url u :
       {Url{"/a b", "file:///a%20b"}, Url{"/", "file:///"}, Url{"/x/~y-z_.q", "file:///x/~y-z_.q"},
        Url{"/100%/#?", "file:///100%25/%23%3F"}, Url{"/\xE6\x96\x87", "file:///%E6%96%87"}})
    EXPECT_EQ(dolphin_folder_url(u.path), u.url) << u.path;
}

// What a location bar's buttons may name: below the home folder, the root or a place, only folders
// that exist, each once; a name that would climb out of its root names nothing. The places are
// the local bookmarks of Dolphin's places file.
TEST(DolphinLocationBarTest, CandidateFoldersFromTheButtonsAndThePlaces) {
  base::testing::TempDir dir;
  // The same subfolders exist below home and data, so one list of buttons can have two answers.
  // The top-level "reports" is what home/../reports would reach, which gives the ".." case
  // something real to refuse.
  for (const char* sub : {"home/proj-7f3a/reports", "data/proj-7f3a/reports", "reports", "a b"})
    fs::create_directories(dir.path() / sub);
  const std::string home = (dir.path() / "home").string(), data = (dir.path() / "data").string();
  // Holds two entries that are not local, a trailing slash, an escaped space and home a second
  // time; three folders are left, in file order.
  const std::string xbel = "<xbel><bookmark href=\"file://" + home +
                           "\"><title>Home</title></bookmark>"
                           "<bookmark href=\"remote:/\"><title>Network</title></bookmark>"
                           "<bookmark href=\"trash:/\"/><bookmark href=\"file://" +
                           data +
                           "/\"><title>Data &amp; more</title></bookmark>"
                           "<bookmark href=\"file://" +
                           (dir.path() / "a%20b").string() + "\"/><bookmark href=\"file://" + home + "/\"/>";
  const std::vector<std::string> places = place_folders_from_xbel(xbel);
  EXPECT_EQ(places, (std::vector<std::string>{home, data, (dir.path() / "a b").string()}));

  // Home is in the list twice, as a root and as a place; the case with "Home" alone shows that it
  // is returned once, at its first position.
  std::vector<std::string> roots{home, "/"};
  roots.insert(roots.end(), places.begin(), places.end());
  struct Case {
    std::vector<std::string> buttons;
    std::vector<std::string> folders;
  };
  const std::string top = dir.path().string();
  const std::vector<std::string> top_parts = [&] {
    std::vector<std::string> parts;
    for (const auto& part : dir.path())
      if (part != "/") parts.push_back(part.string());
    return parts;
  }();
  std::vector<std::string> rooted{"Root"};
  rooted.insert(rooted.end(), top_parts.begin(), top_parts.end());
  rooted.push_back("reports");
  // Dolphin names the file system's root button "/" where no platform theme gives it a label.
  std::vector<std::string> slash_rooted = rooted;
  slash_rooted.front() = "/";
  // The first button only stands for a root and its label is not compared, so a translated name
  // works like "Home". The remaining buttons are joined below each root in turn. A slash is
  // accepted in the first button only, and an empty later button gives nothing instead of the root
  // itself.
  for (const Case& c : {
           Case{{"Home", "proj-7f3a", "reports"}, {home + "/proj-7f3a/reports", data + "/proj-7f3a/reports"}},
           Case{{"Home"}, {home, "/", data, top + "/a b"}},
           Case{{"Persönlicher Ordner", "proj-7f3a"}, {home + "/proj-7f3a", data + "/proj-7f3a"}},
           Case{rooted, {top + "/reports"}},
           Case{slash_rooted, {top + "/reports"}},
           Case{{"Home", "..", "reports"}, {}},
           Case{{"Home", "proj-7f3a/reports"}, {}},
           Case{{"Home", ""}, {}},
           Case{{}, {}},
       })
    EXPECT_EQ(breadcrumb_folders(c.buttons, roots), c.folders) << ::testing::PrintToString(c.buttons);
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog

namespace vandrelle::desktop::context_dialog {
namespace {

TEST(FileManagerIdentityTest, NameAndExecutableMustAgree) {
  struct Case {
    const char* name;
    const char* exe;
    std::optional<std::string> kind;
  };
  // The name must match as a whole, unlike the bus service prefix above: "org.kde.dolphin2" fails.
  // The executable is judged by its full file name, so "not-nautilus" fails too. Linux adds "
  // (deleted)" to the path of a running program whose file was replaced, as after an update, and
  // that still counts.
  const Case cases[] = {
      {"nautilus", "/usr/bin/nautilus", "nautilus"},
      {"org.gnome.Nautilus", "/usr/bin/nautilus", "nautilus"},
      {"nautilus", "/usr/bin/nautilus (deleted)", "nautilus"},
      {"nautilus", "/tmp/evil/not-nautilus", std::nullopt},
      {"nautilus", "/usr/bin/dolphin", std::nullopt},
      {"Files", "/usr/bin/nautilus", std::nullopt},
      {"Dolphin", "/usr/bin/dolphin", "dolphin"},
      {"org.kde.dolphin", "/usr/bin/dolphin", "dolphin"},
      {"org.kde.dolphin2", "/usr/bin/dolphin", std::nullopt},
      {"dolphin", "/usr/bin/python3", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_manager_identity(c.name, c.exe), c.kind) << c.name << " " << c.exe;
  EXPECT_EQ(file_manager_identity_of("nautilus", 0), std::nullopt);
}

TEST(DolphinTitleTest, OneFolderOrTheOneTheTitleNames) {
  struct Case {
    std::vector<std::string> open;
    const char* title;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {{"/home/u/A"}, "whatever", "/home/u/A"},
      {{"/home/u/A", "/srv/Docs"}, "Docs \u2014 Dolphin", "/srv/Docs"},
      {{"/home/u/A", "/srv/Docs"}, "Docs", "/srv/Docs"},
      {{"/home/u/A", "/srv/Docs"}, "Docsxyz \u2014 Dolphin", std::nullopt},
      {{"/home/u/A", "/srv/Docs"}, "Music \u2014 Dolphin", std::nullopt},
      {{"/home/u/Docs", "/srv/Docs"}, "Docs \u2014 Dolphin", std::nullopt},
      {{"/home/u/A", "/srv/Docs"}, "", std::nullopt},
      {{}, "Docs", std::nullopt},
  };
  for (const Case& c : cases) {
    auto picked = pick_dolphin_folder_for_title(c.open, c.title);
    if (c.folder)
      EXPECT_EQ(picked, *c.folder) << c.title;
    else
      EXPECT_EQ(picked.error().message, kNoActiveDolphinFolder) << c.title;
  }
}

// GNOME Files' own account of its windows tells the folder of the window in front only where it
// cannot point elsewhere: one window of one tab, or the one window whose folder the title names.
TEST(NautilusWindowFolderTest, OnlyAnAccountThatNamesOneFolder) {
  struct Case {
    const char* what;
    NautilusWindows windows;
    const char* title;
    // How many windows carry this title; with 2, even a title that fits one folder decides
    // nothing.
    std::size_t titled_so;
    std::optional<std::string> folder;
  };
  // Tabs count as one folder only if all of them agree, which the three-tab case checks past the
  // second. For a lone window the title is not consulted. With two windows, one holding differing
  // tabs spoils the answer even when the title fits the other, since its front tab could have that
  // title as well.
  const Case cases[] = {
      {"one window", {{"/w/1", {"file:///home/u/My%20Docs/"}}}, "whatever", 1, "/home/u/My Docs"},
      {"the root", {{"/w/1", {"file:///"}}}, "/", 1, "/"},
      {"one window of two tabs", {{"/w/1", {"file:///a", "file:///b"}}}, "a", 1, std::nullopt},
      {"two tabs in one folder", {{"/w/1", {"file:///x/a", "file:///x/a"}}}, "a", 1, "/x/a"},
      {"three tabs, the last elsewhere",
       {{"/w/1", {"file:///a", "file:///a", "file:///b"}}},
       "a",
       1,
       std::nullopt},
      {"no local folder", {{"/w/1", {"trash:///"}}}, "Trash", 1, std::nullopt},
      {"no window", {}, "a", 1, std::nullopt},
      {"two windows, the title names one",
       {{"/w/1", {"file:///x/Docs"}}, {"/w/2", {"file:///x/Music"}}},
       "Music",
       1,
       "/x/Music"},
      {"two windows of the same title",
       {{"/w/1", {"file:///x/Docs"}}, {"/w/2", {"file:///x/Music"}}},
       "Music",
       2,
       std::nullopt},
      {"two folders of the same name",
       {{"/w/1", {"file:///x/Docs"}}, {"/w/2", {"file:///y/Docs"}}},
       "Docs",
       1,
       std::nullopt},
      {"a title naming neither",
       {{"/w/1", {"file:///x/Docs"}}, {"/w/2", {"file:///x/Music"}}},
       "Home",
       1,
       std::nullopt},
      {"another window has tabs",
       {{"/w/1", {"file:///x/Docs"}}, {"/w/2", {"file:///a", "file:///b"}}},
       "Docs",
       1,
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nautilus_folder_from_windows(c.windows, c.title, c.titled_so), c.folder) << c.what;
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
