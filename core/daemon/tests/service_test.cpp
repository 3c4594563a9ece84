// The daemon's service side: drive-list checks and completion, the start-at-login texts and the
// program-path rule, the elevation environment and the native helper's command.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/daemon/boot_autostart.hpp"
#include "core/daemon/default_files.hpp"
#include "core/daemon/desktop_client.hpp"
#include "core/daemon/drive_check.hpp"
#include "core/daemon/elevation.hpp"
#include "core/daemon/native_helper.hpp"
#include "core/daemon/native_log.hpp"
#include "core/daemon/prestart.hpp"
#include "core/http/router.hpp"
#include "core/settings/config_file.hpp"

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

TEST(BootStatus, InstalledOnlyWithAllThreeAndProblemsOnlyWhenWanted) {
  base::testing::TempDir dir("vandrelle-boot-status-");
  ScopedEnv env({{"VANDRELLE_REAL_UID", "3999998"},
                 {"VANDRELLE_REAL_GID", "3999998"},
                 {"VANDRELLE_REAL_USER", "desk"},
                 {"VANDRELLE_REAL_HOME", (dir / "home").string()},
                 {"SUDO_UID", std::nullopt},
                 {"PKEXEC_UID", std::nullopt}});
  BootPlaces places;
  places.script_root = dir / "libexec";
  places.sudoers_dir = dir / "sudoers.d";
  const fs::path script = boot_script_path(places, 3999998);
  const fs::path rule = boot_sudoers_path(places, 3999998);
  const fs::path entry = autostart_entry_path(dir / "home");
  for (const auto& p : {script, rule, entry}) fs::create_directories(p.parent_path());
  const auto status = [&](bool wanted) { return boot_autostart_status(wanted, places); };
  EXPECT_TRUE(status(true).supported);
  EXPECT_FALSE(status(true).installed);
  EXPECT_EQ(status(true).last_error, std::nullopt);
  std::ofstream(script) << "x";
  EXPECT_EQ(status(true).last_error, std::optional<std::string>("Linux boot sudoers rule is missing"));
  EXPECT_EQ(status(false).last_error, std::nullopt);
  std::ofstream(rule) << "x";
  EXPECT_EQ(status(true).last_error, std::optional<std::string>("Linux user autostart entry is missing"));
  fs::remove(script);
  std::ofstream(entry) << "x";
  EXPECT_EQ(status(true).last_error, std::optional<std::string>("Linux boot script is missing"));
  std::ofstream(script) << "x";
  const auto all = status(true);
  EXPECT_TRUE(all.installed && all.active);
  EXPECT_EQ(all.last_error, std::nullopt);
  EXPECT_FALSE(all.has_saved_system_password);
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

// A loopback server that answers the n-th connection with the n-th canned reply (none: it accepts
// and stays silent) and keeps the requests it read.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::optional<std::string>> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (const auto& reply : replies_) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          const std::lock_guard hold(mu_);
          requests_.push_back(request);
        }
        if (reply) {
          [[maybe_unused]] const ssize_t n = ::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        ::close(client);
      }
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    const std::lock_guard hold(mu_);
    return requests_;
  }

 private:
  std::vector<std::optional<std::string>> replies_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(DesktopClient, ProbeCountsOnlySuccessWithinTheLimit) {
  {
    CannedServer server(
        {http_reply("200 OK", R"({"ver":"2.37.1"})"), http_reply("404 Not Found", ""), std::nullopt});
    EXPECT_TRUE(probe_backend_ver(server.port()));
    EXPECT_FALSE(probe_backend_ver(server.port()));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_backend_ver(server.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  }
  CannedServer closed({});
  const std::uint16_t port = closed.port();
  EXPECT_FALSE(probe_backend_ver(port));
}

// Runs the agent in a folder whose settings name the server's port; answers its standard error.
std::string run_agent(CannedServer& server) {
  base::testing::TempDir dir("vandrelle-agent-");
  fs::create_directories(dir / "config");
  settings::Config config = settings::first_start_config("agent-pass");
  config.port_http = server.port();
  EXPECT_TRUE(
      settings::save_config_file(dir / "config" / "config.json", config, settings::ConfigLayout::kIndented));
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  ::testing::internal::CaptureStderr();
  agent_shutdown_backend();
  std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(old);
  return err;
}

TEST(DesktopClient, AgentLogsInAndPostsTheShutdownWithTheBareToken) {
  {
    CannedServer server(
        {http_reply("200 OK", R"({"server_name":"s","access_token":"tok-1","platform":"linux"})"),
         http_reply("200 OK", "OK")});
    EXPECT_EQ(run_agent(server), "");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].rfind("POST /api/login HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.requests()[0].find(R"({"username":"root","password":"agent-pass"})"), std::string::npos);
    EXPECT_EQ(server.requests()[1].rfind("POST /api/internal/shutdown HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.requests()[1].find("\r\nAuthorization: tok-1\r\n"), std::string::npos);
  }
  {
    CannedServer server({http_reply("200 OK", R"({"server_name":"s"})"), http_reply("200 OK", "OK")});
    EXPECT_EQ(run_agent(server).rfind("Agent: login response parse failed: ", 0), 0u);
  }
  {
    CannedServer server({http_reply("401 Unauthorized", ""), http_reply("200 OK", "OK")});
    EXPECT_EQ(run_agent(server), "Agent: login failed: 401 Unauthorized\n");
  }
}

TEST(DefaultFiles, DesktopShareAndSavedPasswordWipe) {
  base::testing::TempDir dir("vandrelle-desktop-files-");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const auto made = ensure_desktop_default_files();
  fs::current_path(old);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(dir / "resources"));
  EXPECT_FALSE(fs::exists(dir / "static"));
  const fs::path config_path = dir / "config" / "config.json";
  struct stat st {};
  ASSERT_EQ(::stat(config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No password is made up that nobody would be told: the account has none until one is set.
  EXPECT_EQ(settings::load_config_file(config_path)->password, "");
  {
    // A password given to the installation is stored as its hash only.
    base::testing::TempDir given("vandrelle-desktop-files-");
    ::setenv("VANDRELLE_INITIAL_PASSWORD", "given-password", 1);
    fs::current_path(given.path());
    const auto made_given = ensure_desktop_default_files();
    fs::current_path(old);
    ::unsetenv("VANDRELLE_INITIAL_PASSWORD");
    ASSERT_TRUE(made_given) << made_given.error().message;
    const auto stored = settings::load_config_file(given / "config" / "config.json");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->password.starts_with("$argon2id$")) << stored->password;
  }

  // A password kept by an older version is removed; the file stays owner-only.
  auto config = settings::load_config_file(config_path);
  ASSERT_TRUE(config);
  config->saved_system_password = "old-sudo-secret";
  ASSERT_TRUE(settings::save_config_file(config_path, *config, settings::ConfigLayout::kIndented));
  ::chmod(config_path.c_str(), 0644);
  ::testing::internal::CaptureStderr();
  wipe_saved_system_password(config_path);
  wipe_saved_system_password(config_path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(settings::load_config_file(config_path)->saved_system_password, "");
  std::ifstream in(config_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("old-sudo-secret"), std::string::npos);
  ASSERT_EQ(::stat(config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NativeLog, OwnerOnlyAndNeverThroughALink) {
  base::testing::TempDir dir("vandrelle-native-log-");
  ScopedEnv env({{"VANDRELLE_NATIVE_LOG", std::optional<std::string>("1")}});
  write_native_log_line(dir.path(), "first line");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "VandrelleNative.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directories(dir / "other");
  std::ofstream(dir / "target") << "untouched";
  fs::create_symlink(dir / "target", dir / "other" / "VandrelleNative.log");
  write_native_log_line(dir / "other", "redirected line");
  std::ifstream in(dir / "target");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "untouched");
}

}  // namespace
}  // namespace vandrelle::daemon
