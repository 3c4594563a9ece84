// The daemon's service side: drive-list checks and completion, the start-at-login texts and the
// program-path rule, the elevation environment and the native helper's command.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/daemon/boot_autostart.hpp"
#include "core/daemon/drive_check.hpp"
#include "core/daemon/elevation.hpp"
#include "core/daemon/native_helper.hpp"
#include "core/http/router.hpp"

namespace vandrelle::daemon {
namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

int call(void (*handler)(http::RequestContext&), const std::string& body, std::string* reply_body = nullptr) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.method_text = "POST";
  request.headers.set("content-type", "application/json");
  request.body = body;
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  if (reply_body) *reply_body = reply.body();
  return reply.status;
}

TEST(DriveCheck, StatusWordsAndNormalisation) {
  base::testing::TempDir dir("vandrelle-drives-");
  fs::create_directories(dir / "data");
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir / "data", dir / "link");
  const std::string d = dir.path().string();
  const std::pair<std::string, records::DriveCheckItem> cases[] = {
      {"  " + d + "/data//  ", {"  " + d + "/data//  ", d + "/data", "ok"}},
      {"/", {"/", "/", "ok"}},
      {"///", {"///", "/", "ok"}},
      {d + "/link", {d + "/link", d + "/link", "ok"}},
      {d + "/file", {d + "/file", d + "/file", "not_directory"}},
      {d + "/file/x", {d + "/file/x", d + "/file/x", "unsupported"}},
      {d + "/missing", {d + "/missing", d + "/missing", "not_found"}},
      {"", {"", "", "invalid_format"}},
      {"   ", {"   ", "", "invalid_format"}},
      {"docs/a", {"docs/a", "docs/a", "invalid_format"}},
      {"~/x", {"~/x", "~/x", "invalid_format"}},
      {std::string("/a\0b", 4), {std::string("/a\0b", 4), std::string("/a\0b", 4), "invalid_format"}},
      // Unicode white space (no-break and ideographic spaces) is trimmed as well.
      {"\xC2\xA0/\xE3\x80\x80", {"\xC2\xA0/\xE3\x80\x80", "/", "ok"}},
  };
  for (const auto& [input, expected] : cases) {
    const auto items = check_drive_paths({input});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], expected) << input;
  }
  EXPECT_TRUE(check_drive_paths({}).empty());
}

TEST(DriveCheck, RequestLimits) {
  const auto items = [](std::size_t count, std::size_t length) {
    std::string body = R"({"items":[)";
    for (std::size_t i = 0; i < count; ++i) body += (i ? ",\"" : "\"") + std::string(length, 'a') + "\"";
    return body + "]}";
  };
  std::string body;
  EXPECT_EQ(call(check_handler, items(0, 0), &body), 200);
  EXPECT_EQ(body, R"({"platform":"linux","items":[]})");
  EXPECT_EQ(call(check_handler, items(1024, 1)), 200);
  EXPECT_EQ(call(check_handler, items(1025, 1)), 413);
  EXPECT_EQ(call(check_handler, items(1, 8192)), 200);
  EXPECT_EQ(call(check_handler, items(1, 8193)), 413);
  EXPECT_EQ(call(suggest_handler, R"({"query":")" + std::string(8193, 'a') + "\"}"), 413);
  EXPECT_EQ(call(suggest_handler, R"({"query":")" + std::string(8192, 'a') + "\"}"), 200);
  EXPECT_EQ(call(check_handler, R"({"items":"x"})"), 400);
}

TEST(DriveSuggest, PrefixFoldersOnlySortedAndCapped) {
  base::testing::TempDir dir("vandrelle-suggest-");
  for (int i = 0; i < 100; ++i) fs::create_directories(dir / ("Doc" + std::to_string(1000 + i)));
  fs::create_directories(dir / "docs");
  fs::create_directories(dir / "Documents");
  std::ofstream(dir / "Docfile") << "x";
  fs::create_directory_symlink(dir / "docs", dir / "Doclink");
  const std::string d = dir.path().string();
  auto all = suggest_drive_paths(d + "/Doc");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 40u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
  for (const auto& s : *all) {
    EXPECT_EQ(s.back(), '/');
    EXPECT_NE(s, d + "/Docfile/");
    EXPECT_NE(s, d + "/docs/");
  }
  auto few = suggest_drive_paths(d + "/Docu");
  ASSERT_TRUE(few);
  EXPECT_EQ(*few, std::vector<std::string>{d + "/Documents/"});
  auto linked = suggest_drive_paths(d + "/Docl");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, std::vector<std::string>{d + "/Doclink/"});
  EXPECT_EQ(suggest_drive_paths(d + "/Docfile/x").value(), std::vector<std::string>{});
  EXPECT_EQ(suggest_drive_paths(d + "/missing/x").value(), std::vector<std::string>{});
  EXPECT_EQ(suggest_drive_paths("relative").value(), std::vector<std::string>{});
  EXPECT_EQ(suggest_drive_paths("/hom").value(), std::vector<std::string>{"/home/"});
  const auto start = suggest_drive_paths("");
  ASSERT_TRUE(start);
  ASSERT_FALSE(start->empty());
  EXPECT_EQ(start->front(), "/home/");
}

TEST(DriveSuggest, RootOffersOnlyFoldersTheUserMayEnter) {
  base::testing::TempDir dir("vandrelle-suggest-user-");
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directories(dir / "open");
  fs::create_directories(dir / "closed");
  fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "closed", fs::perms::owner_all);
  const auto nobody = platform::lookup_user_by_name("nobody");
  ASSERT_TRUE(nobody);
  const auto seen = suggest_drive_paths(dir.path().string() + "/", nobody);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, std::vector<std::string>{dir.path().string() + "/open/"});
  // A folder the user may not list is refused, not listed for them by root.
  EXPECT_FALSE(suggest_drive_paths((dir / "closed").string() + "/", nobody));
}

TEST(BootTexts, QuotingAndEntry) {
  EXPECT_EQ(bash_single_quote(""), "''");
  EXPECT_EQ(bash_single_quote("it's"), "'it'\"'\"'s'");
  const BootLoginUser user{"o'neil", "/home/o'neil", 1234, 1235};
  const BootTarget target{"/opt/app/vandrelle", {"--vandrelle-desktop-backend"}};
  const std::string script = boot_script_text("/work/o'neil", target, true, user);
  EXPECT_EQ(script.rfind("#!/bin/bash\nset -euo pipefail\n\n", 0), 0u);
  EXPECT_NE(script.find("WORK_DIR='/work/o'\"'\"'neil'\n"), std::string::npos);
  EXPECT_NE(script.find("TARGET_ARGS=('--vandrelle-desktop-backend')\n"), std::string::npos);
  EXPECT_NE(script.find("START_USER_UI=1\n"), std::string::npos);
  EXPECT_NE(script.find("REAL_UID=1234\n"), std::string::npos);
  EXPECT_EQ(boot_script_text("/w", {"/p", {}}, false, user).find("TARGET_ARGS=()\nSTART_USER_UI=0\n") !=
                std::string::npos,
            true);
  EXPECT_EQ(boot_sudoers_text(1234, "/usr/local/libexec/vandrelle/1234/vandrelle_boot_start.sh"),
            "# Start at login of Vandrelle: user 1234 may run its launcher as root, nothing else.\n"
            "#1234 ALL=(root) NOPASSWD: /usr/local/libexec/vandrelle/1234/vandrelle_boot_start.sh \"\"\n");
  const std::string entry = autostart_entry_text("/s/a\"b.sh", "/w\\x");
  EXPECT_NE(entry.find("Exec=/usr/bin/sudo -n \"/s/a\\\"b.sh\"\n"), std::string::npos);
  EXPECT_NE(entry.find("Path=/w\\\\x\n"), std::string::npos);
  EXPECT_EQ(autostart_entry_path("/home/u"),
            fs::path("/home/u/.config/autostart/com.quellmark.vandrelle.root.desktop"));
}

TEST(BootTexts, DesktopPackageFlavour) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"desktop", true}, {"Desktop", true}, {" desktop", false}, {"server", false}, {std::nullopt, false}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env({{"VANDRELLE_PACKAGE_FLAVOR", value}});
    EXPECT_EQ(is_desktop_package(), expected) << value.value_or("<unset>");
  }
}

TEST(BootTarget, OnlyRootMayChangeTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned fixtures";
  base::testing::TempDir dir("vandrelle-target-");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "prog") << "x";
  fs::permissions(dir / "bin", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "bin" / "prog",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(writable_by_others(dir / "bin" / "prog"), std::nullopt);
  fs::permissions(dir / "bin" / "prog", fs::perms::others_write, fs::perm_options::add);
  EXPECT_NE(writable_by_others(dir / "bin" / "prog"), std::nullopt);
  fs::permissions(dir / "bin" / "prog", fs::perms::others_write, fs::perm_options::remove);
  fs::permissions(dir / "bin", fs::perms::group_write, fs::perm_options::add);
  EXPECT_NE(writable_by_others(dir / "bin" / "prog"), std::nullopt);
  fs::permissions(dir / "bin", fs::perms::group_write, fs::perm_options::remove);
  const auto nobody = platform::lookup_user_by_name("nobody");
  ASSERT_EQ(::chown((dir / "bin").c_str(), nobody->uid, nobody->gid), 0);
  EXPECT_NE(writable_by_others(dir / "bin" / "prog"), std::nullopt);
  // A link is judged by what it leads to.
  fs::create_symlink(dir / "bin" / "prog", dir / "link");
  EXPECT_NE(writable_by_others(dir / "link"), std::nullopt);
}

TEST(Elevation, EnvironmentCarriesIdentitySessionAndLaunchFolder) {
  ScopedEnv env({{"USER", "alice"},
                 {"HOME", "/home/alice"},
                 {"SHELL", std::nullopt},
                 {"DISPLAY", ":1"},
                 {"WAYLAND_DISPLAY", ""},
                 {"LANG", "de_DE.UTF-8"}});
  const auto list = elevation_environment(1000, 1001, "/opt/app");
  const std::vector<std::string> head{"VANDRELLE_REAL_UID=1000",       "VANDRELLE_REAL_GID=1001",
                                      "VANDRELLE_REAL_USER=alice",     "VANDRELLE_REAL_HOME=/home/alice",
                                      "VANDRELLE_ELEVATED=1",          "VANDRELLE_LAUNCH_CWD=/opt/app",
                                      "VANDRELLE_REAL_ENV_DISPLAY=:1", "DISPLAY=:1"};
  ASSERT_GE(list.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(std::count(list.begin(), list.end(), "LANG=de_DE.UTF-8"), 1);
  for (const auto& entry : list) EXPECT_EQ(entry.find("WAYLAND_DISPLAY"), std::string::npos) << entry;
}

TEST(NativeHelper, LookupOrderAndCommand) {
  base::testing::TempDir dir("vandrelle-helper-");
  EXPECT_EQ(find_native_helper(dir.path()), std::nullopt);
  fs::create_directories(dir / "VandrelleNative");
  std::ofstream(dir / "VandrelleNative.AppImage") << "x";
  EXPECT_EQ(find_native_helper(dir.path()), dir / "VandrelleNative.AppImage");
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "config.json") << "{}";
  ScopedEnv env({{"VANDRELLE_REAL_ENV_DISPLAY", ":1"}, {"DISPLAY", ":0"}, {"VANDRELLE_LAUNCH_CWD", "/x"}});
  platform::RealUser user;
  user.name = "alice";
  user.home = "/home/alice";
  user.uid = 3999999;
  user.gid = 3999999;
  const auto command = native_helper_command(dir / "VandrelleNative.AppImage", dir.path(), user);
  EXPECT_EQ(command.args, (std::vector<std::string>{"--config", (dir / "config" / "config.json").string()}));
  EXPECT_EQ(command.cwd, dir.path());
  EXPECT_EQ(command.env_value("DISPLAY"), ":1");
  EXPECT_EQ(command.env_value("USER"), "alice");
  EXPECT_EQ(command.env_value("VANDRELLE_LAUNCH_CWD"), std::nullopt);
  EXPECT_EQ(command.env_value("VANDRELLE_REAL_ENV_DISPLAY"), std::nullopt);
  ASSERT_TRUE(command.identity);
  EXPECT_EQ(command.identity->uid, 3999999u);
}

}  // namespace
}  // namespace vandrelle::daemon
