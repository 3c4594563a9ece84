/*
 * Checks how a bookmark is opened, first through the helpers that judge a URL and build a
 * browser's command line, then through the handler from bookmarks_open_handler, called directly
 * without a server. In the launch tests a script in place of the browser appends its name, user id
 * and arguments to a record file, which the tests read back. These tests change the environment of
 * the whole process, which the fixture saves and restores. They need root and are skipped without
 * it.
 */
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/system_user.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/open_bookmark.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::com::bookmarks {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;

// Runs the handler on a JSON POST built in memory and returns the status and body it left in the
// reply, so a test can compare both in one step.
std::pair<int, std::string> call(const http::Handler& handler, const std::string& body) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  return {reply.status, reply.body()};
}

TEST(OpenBookmarkTest, SchemesAndLaunchArguments) {
  // The scheme is matched without regard to case, and a text without a colon has none.
  const std::vector<std::pair<std::string, bool>> schemes = {
      {"https://x", true},     {"HTTP://x", true},
      {"File:///tmp/x", true}, {"ftp://h/f", true},
      {"mailto:a@b", false},   {"javascript:alert(1)", false},
      {"no-colon", false},     {"", false}};
  for (const auto& [url, ok] : schemes) EXPECT_EQ(is_supported_url_scheme(url), ok) << url;

  records::BookmarkSource ff;
  ff.browser = records::BrowserKind::kFirefox;
  ff.profile_name = "main";
  // Firefox's -P picks a profile by name, which works only while the name is unique. Otherwise the
  // profile is given by its path, as the second check shows.
  ff.profile_name_unique = true;
  ff.profile_path = "/h/ff/main";
  EXPECT_EQ(browser_launch_args(ff, "u"), (std::vector<std::string>{"-P", "main", "-new-tab", "u"}));
  ff.profile_name_unique = false;
  EXPECT_EQ(browser_launch_args(ff, "u"),
            (std::vector<std::string>{"-profile", "/h/ff/main", "-new-tab", "u"}));
  // Opera gets the bare URL, with no argument that chooses a profile.
  records::BookmarkSource opera;
  opera.browser = records::BrowserKind::kOpera;
  EXPECT_EQ(browser_launch_args(opera, "u"), (std::vector<std::string>{"u"}));
  records::BookmarkSource chrome;
  chrome.browser = records::BrowserKind::kChrome;
  chrome.profile_dir = "Profile 2";
  EXPECT_EQ(browser_launch_args(chrome, "u"),
            (std::vector<std::string>{"--profile-directory=Profile 2", "u"}));
  // For a Flatpak install the program is named by its application id and sought in the export
  // folders, the user's own before the system's.
  chrome.install = "flatpak";
  EXPECT_EQ(browser_program_names(chrome), (std::vector<std::string>{"com.google.Chrome"}));
  platform::RealUser user;
  user.home = "/home/u";
  EXPECT_EQ(
      browser_search_folders(chrome, user),
      (std::vector<fs::path>{"/home/u/.local/share/flatpak/exports/bin", "/var/lib/flatpak/exports/bin"}));
  records::BookmarkSource snap;
  snap.browser = records::BrowserKind::kChromium;
  snap.install = "snap";
  // Without a known user there is no home to look in, but the system-wide snap folder still comes
  // first.
  EXPECT_EQ(browser_search_folders(snap, std::nullopt).front(), fs::path("/snap/bin"));
}

TEST(OpenBookmarkTest, RunnableFileUrlsAreRefusedForTheDefaultHandler) {
  base::testing::TempDir dir("bookmarks-open-");
  write_file(dir / "doc.txt", "text");
  write_file(dir / "run.sh", "#!/bin/sh\n");
  // No extension and plain content: the execute permission set below is what makes this one
  // runnable.
  write_file(dir / "prog", "binary");
  fs::permissions(dir / "prog", fs::perms(0755));
  write_file(dir / "app.desktop", "[Desktop Entry]\n");
  // Ends in .txt like doc.txt, which is harmless, but starts with "#!". The check on it holds only
  // if %20 is decoded to find the file and its content is looked at, not just its name.
  write_file(dir / "odd name.txt", "#!/bin/sh\n");
  EXPECT_FALSE(is_runnable_file_url("file://" + (dir / "doc.txt").string()));
  EXPECT_TRUE(is_runnable_file_url("file://" + (dir / "run.sh").string()));
  // Together with the next line this covers the other spellings of a local file: an upper-case
  // scheme, localhost as the host, and a path right after "file:".
  EXPECT_TRUE(is_runnable_file_url("FILE://localhost" + (dir / "prog").string()));
  EXPECT_TRUE(is_runnable_file_url("file:" + (dir / "app.desktop").string()));
  EXPECT_TRUE(is_runnable_file_url("file://" + (dir / "odd%20name.txt").string()));
  // Not a file URL, so the .sh ending does not count.
  EXPECT_FALSE(is_runnable_file_url("https://x/run.sh"));
}

// Real starts: as root, for a test user behind sudo, with a recording script as the browser and
// the real xdg-open reading a temporary XDG configuration whose https handler records too.
class OpenLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(
        base::testing::ensure_system_user("vandrelle-bmk", "--no-create-home --shell /usr/sbin/nologin"));
    // Dereferenced without a check because the assertion above ends SetUp when the user could not
    // be made.
    user_ = *platform::lookup_user_by_name("vandrelle-bmk");
    // The test user must be able to pass through this directory to reach the scripts and the
    // record.
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* sub : {"bin", "data/applications", "config", "files"})
      fs::create_directories(dir_ / sub);
    // The record is written by the test user, not by root, so this folder has to be open to
    // others.
    fs::permissions(dir_ / "files", fs::perms(0777));
    // Each start appends one block: the script's own file name, the user id, a line per argument,
    // then "end". The same text is installed under two names, so the prog line tells whether the
    // source browser or the default handler ran.
    const std::string recorder =
        "#!/bin/sh\n{ echo \"prog:$(basename \"$0\")\"; echo \"uid:$(id -u)\"; "
        "for a in \"$@\"; do echo \"arg:$a\"; done; echo end; } >> " +
        record().string() + "\n";
    write_file(dir_ / "bin/google-chrome", recorder);
    write_file(dir_ / "bin/recorder", recorder);
    fs::permissions(dir_ / "bin/google-chrome", fs::perms(0755));
    fs::permissions(dir_ / "bin/recorder", fs::perms(0755));
    const std::string bin = (dir_ / "bin").string();
    // xdg-open finds the handler in two steps: mimeapps.list maps the scheme to rec.desktop, whose
    // Exec line starts the recorder with the URL in place of %u.
    write_file(dir_ / "data/applications/rec.desktop",
               "[Desktop Entry]\nType=Application\nName=Rec\nExec=" + bin +
                   "/recorder %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    write_file(
        dir_ / "config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=rec.desktop\nx-scheme-handler/http=rec.desktop\n");
    home_ = make_fixture_home(dir_ / "home");
    // The paths are captured by value, and each call builds a new environment whose discovery
    // looks at the disk again. A test can therefore change the fixture home after SetUp.
    deps_.environment = [h = dir_ / "home", c = dir_ / "work/bookmarks"] {
      LocalEnvironment e;
      e.discover = [h] { return std::make_pair(discover_browser_profiles(h), true); };
      e.cache_dir = c;
      return e;
    };
    // Removes traces of a real sudo or pkexec session, so a test starts as root with no desktop
    // user behind it until as_user names one.
    for (const char* v : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "XDG_RUNTIME_DIR", "PKEXEC_UID"}) unset(v);
    set("PATH", bin + ":/usr/bin:/bin");
  }
  // Makes the process look as if the test user had started it through sudo, and points the user's
  // data, configuration and PATH at the temporary tree so that rec.desktop is found. Call it
  // before opening anything; leaving it out is the case of RootWithoutADesktopUserStartsNothing.
  void as_user() {
    set("SUDO_UID", std::to_string(user_.uid));
    set("SUDO_GID", std::to_string(user_.gid));
    set("SUDO_USER", user_.name);
    set("VANDRELLE_REAL_ENV_XDG_DATA_HOME", (dir_ / "data").string());
    set("VANDRELLE_REAL_ENV_XDG_CONFIG_HOME", (dir_ / "config").string());
    set("VANDRELLE_REAL_ENV_PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    set("VANDRELLE_REAL_ENV_XDG_DATA_DIRS", "/nonexistent");
  }
  void TearDown() override {
    // Backwards, because a name can be saved twice. SUDO_UID is saved with its original value in
    // SetUp and as unset in as_user; undoing the later entry first lets the original win.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Call before each change. The value is copied because a later setenv may invalidate the pointer
  // from getenv, and no value means the variable was not set, which differs from an empty one.
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path record() const { return dir_ / "files" / "record.txt"; }
  // The started program may still be running when the handler has replied, so this polls for up to
  // 10 s until the closing "end" line shows a full block. It returns at the first such line, so a
  // test must remove the record before the next launch. After a timeout it returns whatever is
  // there, and the comparison shows it.
  std::string recorded() const {
    for (int i = 0; i < 200; ++i) {
      const std::string text = read_file(record());
      if (text.find("end\n") != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_file(record());
  }
  // Returns the id of the first profile of that browser, or an empty string if none is found. It
  // runs the same discovery on the same home as the handler, so the ids agree.
  std::string id_of(records::BrowserKind kind) {
    for (const auto& s : discover_browser_profiles(dir_ / "home"))
      if (s.browser == kind) return s.id;
    return {};
  }

  base::testing::TempDir dir_{"bookmarks-open-"};
  platform::RealUser user_;
  FixtureHome home_;
  BookmarkRouteDeps deps_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(OpenLaunchTest, OpensInTheSourceBrowserOrFallsBackToTheDefaultHandler) {
  as_user();
  const auto open = bookmarks_open_handler(deps_);
  // Expected in each record: the program must run as the test user although the test itself is
  // root.
  const std::string uid = "uid:" + std::to_string(user_.uid) + "\n";
  const std::string chrome = id_of(records::BrowserKind::kChrome);
  // The spaces around the URL are trimmed before use; the recorded argument has none.
  auto r = call(
      open, R"({"url":"  https://tracker.example/issues ","source_id":")" + chrome + R"(","mode":"source"})");
  EXPECT_EQ(r, std::make_pair(200, std::string(R"({"opened_with":"source","source_error":null})")));
  EXPECT_EQ(recorded(), "prog:google-chrome\n" + uid +
                            "arg:--profile-directory=Default\narg:https://tracker.example/issues\nend\n");
  fs::remove(record());

  // No Firefox on this machine: the default handler opens it, and the reply says why.
  const std::string firefox = id_of(records::BrowserKind::kFirefox);
  // The mode may also be written as an object with the key "source" and a null value, meaning the
  // same as the plain string.
  r = call(open, R"({"url":"https://weather.example/today","source_id":")" + firefox +
                     R"(","mode":{"source":null}})");
  EXPECT_EQ(
      r,
      std::make_pair(
          200, std::string(
                   R"({"opened_with":"default_fallback","source_error":"Firefox executable not found"})")));
  EXPECT_EQ(recorded(), "prog:recorder\n" + uid + "arg:https://weather.example/today\nend\n");
  fs::remove(record());

  // In default mode the source id is not looked up, so one that names no profile does no harm.
  r = call(open, R"({"url":"https://food.example/recipes","source_id":"ignored","mode":"default"})");
  EXPECT_EQ(r, std::make_pair(200, std::string(R"({"opened_with":"default","source_error":null})")));
  EXPECT_EQ(recorded(), "prog:recorder\n" + uid + "arg:https://food.example/recipes\nend\n");
}

TEST_F(OpenLaunchTest, Refusals) {
  as_user();
  // A bookmarked program: refused for the default handler, nothing runs.
  write_file(dir_ / "files/tool.sh", "#!/bin/sh\ntouch " + (dir_ / "files/ran").string() + "\n");
  fs::permissions(dir_ / "files/tool.sh", fs::perms(0755));
  const std::string tool = "file://" + (dir_ / "files/tool.sh").string();
  // The script and the mail address are made real bookmarks, so their refusals come from the check
  // of the URL and not from a failed search for the bookmark.
  write_file(
      home_.chrome_profile / "Bookmarks", R"({"roots":{"other":{"type":"folder","name":"O","children":[
      {"type":"url","name":"Tool","url":")" + tool +
                                              R"("},{"type":"url","name":"Mail","url":"mailto:a@b.example"},
      {"type":"url","name":"S","url":"https://slash.example/"}]}}})");
  const auto open = bookmarks_open_handler(deps_);
  const std::string chrome = id_of(records::BrowserKind::kChrome);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // A missing and a null source_id both count as not given (400), while an empty string is an id
  // that matches nothing (404). The bookmark lookup compares the address exactly: without its
  // final slash it is not found. The last body gives the fields by position, as url, source_id and
  // mode.
  const std::vector<Case> cases = {
      {"", 400, R"({"error":"invalid request"})"},
      {R"({"url":"https://slash.example/"})", 400, R"({"error":"invalid request"})"},
      {R"({"url":"https://slash.example/","mode":"elsewhere"})", 400, R"({"error":"invalid request"})"},
      {R"({"url":"mailto:a@b.example","mode":"default"})", 400, R"({"error":"unsupported url scheme"})"},
      {R"({"url":")" + tool + R"(","mode":"default"})", 400, R"({"error":"unsupported url scheme"})"},
      {R"({"url":"https://slash.example/","mode":"source"})", 400, R"({"error":"source_id is required"})"},
      {R"({"url":"https://slash.example/","source_id":null,"mode":"source"})", 400,
       R"({"error":"source_id is required"})"},
      {R"({"url":"https://slash.example/","source_id":"","mode":"source"})", 404,
       R"({"error":"source not found"})"},
      {R"({"url":"https://slash.example","mode":"default"})", 404, R"({"error":"bookmark not found"})"},
      {R"(["https://slash.example","x","default"])", 404, R"({"error":"bookmark not found"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(open, c.body), std::make_pair(c.status, c.reply)) << c.body;
  // The script would create this file if it were run.
  EXPECT_FALSE(fs::exists(dir_ / "files/ran"));
}

TEST_F(OpenLaunchTest, RootWithoutADesktopUserStartsNothing) {
  // as_user is left out on purpose. Both modes must then fail with 500, and source mode must not
  // fall back to the default handler.
  const auto open = bookmarks_open_handler(deps_);
  const std::string chrome = id_of(records::BrowserKind::kChrome);
  const std::string failure = R"({"error":"Unable to resolve non-root user"})";
  EXPECT_EQ(call(open, R"({"url":"https://news.example/","mode":"default"})"), std::make_pair(500, failure));
  EXPECT_EQ(call(open, R"({"url":"https://news.example/","source_id":")" + chrome + R"(","mode":"source"})"),
            std::make_pair(500, failure));
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
