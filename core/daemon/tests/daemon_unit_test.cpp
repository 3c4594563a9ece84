#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/login/login_routes.hpp"
#include "core/daemon/backend_start.hpp"
#include "core/daemon/default_files.hpp"
#include "core/daemon/embedded_files.hpp"
#include "core/daemon/env_switch.hpp"
#include "core/daemon/folder_checks.hpp"
#include "core/daemon/native_log.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/ports.hpp"
#include "core/daemon/prestart.hpp"
#include "core/daemon/program_version.hpp"
#include "core/daemon/relaunch.hpp"
#include "core/daemon/route_table.hpp"
#include "core/daemon/system_routes.hpp"
#include "core/platform/process_start.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::daemon {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PortsTest, FallbackChoiceTable) {
  struct Case {
    std::set<std::uint16_t> taken;  // everything else is free
    bool all_table_ports_taken;
    std::pair<std::uint16_t, std::uint16_t> expected;
  };
  const std::set<std::uint16_t> table = {80,   443,  8080, 8443, 3000, 3443, 8000, 9000,
                                         9443, 5000, 5443, 8888, 4000, 4443, 7000, 7443};
  const Case cases[] = {
      {{}, false, {80, 443}},
      {{80, 8443}, false, {3000, 3443}},
      {table, true, {81, 181}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> probed;
    const auto chosen = choose_fallback_ports([&](std::uint16_t port) {
      probed.push_back(port);
      return !c.taken.contains(port);
    });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, c.expected);
  }
  // With 80 and 443 free nothing else is probed.
  std::vector<std::uint16_t> probed;
  choose_fallback_ports([&](std::uint16_t port) {
    probed.push_back(port);
    return true;
  });
  EXPECT_EQ(probed, (std::vector<std::uint16_t>{80, 443}));
  // a+100..10000 all taken but a+1 free gives (a, a+1); 9900 is the last HTTP candidate.
  const auto near = choose_fallback_ports([](std::uint16_t port) { return port == 9900 || port == 9901; });
  ASSERT_TRUE(near);
  EXPECT_EQ(*near, (std::pair<std::uint16_t, std::uint16_t>{9900, 9901}));
  EXPECT_FALSE(choose_fallback_ports([](std::uint16_t port) { return port > 9900; }));
}

// The HTTPS port also carries HTTP/3: a port held on TCP or on UDP is taken, and a free pair is free on
// both.
TEST(PortsTest, APortHeldOnEitherTransportIsTaken) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "TCP" : "UDP");
    // Other programs hold ports too (tests running beside this one among them): the number the kernel
    // hands out may already be in use on the other transport, or be taken again once it is let go. A
    // few fresh numbers make sure one of them shows the port coming free.
    bool came_free = false;
    for (int attempt = 0; attempt < 8 && !came_free; ++attempt) {
      const int holder = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
      int zero = 0;
      ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      if (type == SOCK_STREAM) {
        ASSERT_EQ(::listen(holder, 1), 0);
      }
      socklen_t len = sizeof address;
      ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &len);
      const std::uint16_t port = ntohs(address.sin6_port);
      EXPECT_FALSE(port_is_free(port));
      ::close(holder);
      came_free = port_is_free(port);
    }
    EXPECT_TRUE(came_free);
  }
}

TEST(PortsTest, BindV6OnlyText) {
  EXPECT_TRUE(bindv6only_text_means_v6_only("1\n"));
  EXPECT_TRUE(bindv6only_text_means_v6_only(" 1 "));
  EXPECT_TRUE(bindv6only_text_means_v6_only(std::nullopt));
  EXPECT_FALSE(bindv6only_text_means_v6_only("0"));
  EXPECT_FALSE(bindv6only_text_means_v6_only("2"));
}

TEST(RelaunchTest, Quoting) {
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("a\nb"), "'a\nb'");
}

// The daemon's watch of the program that started it: a name opens only while that very process
// runs, and the descriptor turns readable when it ends.
TEST(OwnerWatchTest, NamedProcessIsFollowedUntilItEnds) {
  using namespace std::chrono_literals;
  const auto own = own_process_name();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->starts_with(std::to_string(::getpid()) + " ")) << *own;
  EXPECT_TRUE(open_named_process(*own));

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto started_at = platform::process_start_ticks(child);
  ASSERT_TRUE(started_at);
  const std::string name = fmt::format("{} {}", child, *started_at);

  // Another start time: the number was given to another process, which is not followed.
  EXPECT_FALSE(open_named_process(fmt::format("{} {}", child, *started_at + 1)));
  for (const char* garbled : {"", "x y", "-1 5", "12", "12 5 x", "99999999999 5"})
    EXPECT_FALSE(open_named_process(garbled)) << garbled;

  auto owner = open_named_process(name);
  ASSERT_TRUE(owner);
  pollfd ended{owner->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 200), 0) << "readable while the process runs";
  // Ended but not yet reaped counts as gone: it holds nothing any more.
  ::kill(child, SIGTERM);
  EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
  EXPECT_FALSE(open_named_process(name));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(open_named_process(name));
}

// The daemon takes its owner out of the environment (no program it starts ends with the desktop
// program) and keeps it for a relaunch in place; an owner already gone ends the start.
TEST(OwnerWatchTest, TakesTheOwnerOutOfTheEnvironmentAndKeepsItForTheRelaunch) {
  ::unsetenv(kOwnerProcessVariable);
  EXPECT_EQ(watch_owner_process(), OwnerWatch::none);
  ::setenv(kOwnerProcessVariable, "2147483646 5", 1);  // past any pid_max: no such process
  EXPECT_EQ(watch_owner_process(), OwnerWatch::gone);
  EXPECT_EQ(std::getenv(kOwnerProcessVariable), nullptr);
  EXPECT_EQ(watched_owner(), std::nullopt);
  // This test process as the owner: it outlives the watch, which so never ends it.
  const auto self = own_process_name();
  ASSERT_TRUE(self);
  ::setenv(kOwnerProcessVariable, self->c_str(), 1);
  EXPECT_EQ(watch_owner_process(), OwnerWatch::watching);
  EXPECT_EQ(std::getenv(kOwnerProcessVariable), nullptr);
  EXPECT_EQ(watched_owner(), self);
}

TEST(PrestartTest, SmallRules) {
  EXPECT_EQ(rlimit_value_text(RLIM_INFINITY), "unlimited");
  EXPECT_EQ(rlimit_value_text(1024), "1024");
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/x.sock\r\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 67890 @com.quellmark.vandrelle.vandrelle\n";
  EXPECT_EQ(find_lock_socket_inode(table, kInstanceLockName), std::optional<std::string>("67890"));
  EXPECT_EQ(find_lock_socket_inode(table, "other"), std::nullopt);
  EXPECT_EQ(format_elapsed(std::chrono::milliseconds(3520)), "3.52s");
  EXPECT_EQ(format_elapsed(std::chrono::milliseconds(840)), "840ms");
  EXPECT_EQ(format_elapsed(std::chrono::seconds(2)), "2s");
  EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(15)), "15ns");
  EXPECT_EQ(parse_switch_value(" Yes "), std::optional<bool>(true));
  EXPECT_EQ(parse_switch_value("OFF"), std::optional<bool>(false));
  EXPECT_EQ(parse_switch_value("2"), std::nullopt);
  EXPECT_EQ(parse_switch_value(std::nullopt), std::nullopt);
  EXPECT_EQ(find_app_ancestor_dir("/Applications/Vandrelle.app/Contents/MacOS/vandrelle"),
            std::optional<fs::path>("/Applications/Vandrelle.app"));
  EXPECT_EQ(find_app_ancestor_dir("/usr/bin/vandrelle"), std::nullopt);
  EXPECT_EQ(find_app_ancestor_dir("/x/.app/y"), std::nullopt);
}

TEST(PrestartTest, AbstractLockIsExclusive) {
  const std::string name = "vandrelle-test-lock-" + std::to_string(::getpid());
  auto first = try_bind_instance_lock(name);
  ASSERT_TRUE(std::holds_alternative<LockHeld>(first));
  EXPECT_TRUE(std::holds_alternative<LockBusy>(try_bind_instance_lock(name)));
  ::close(std::get<LockHeld>(first).fd);
  auto again = try_bind_instance_lock(name);
  ASSERT_TRUE(std::holds_alternative<LockHeld>(again));
  ::close(std::get<LockHeld>(again).fd);
  EXPECT_TRUE(std::holds_alternative<LockFailed>(try_bind_instance_lock(std::string(200, 'x'))));
}

// A working folder of the test's own as the current directory.
class DefaultFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::unsetenv("VANDRELLE_INITIAL_PASSWORD");
    ::unsetenv("VANDRELLE_NATIVE_LOG");
    base::reset_log_hook();
  }
  base::testing::TempDir dir_{"vandrelle-defaults-"};
  fs::path old_cwd_;
};

// The daemon's hook: native-log lines reach standard error and, while the log is on, the file;
// every other line goes to the console only, with its text unchanged.
TEST_F(DefaultFilesTest, DaemonLogHookRoutesNativeLines) {
  struct Case {
    const char* env;  // VANDRELLE_NATIVE_LOG
    bool native;      // logged through native_log, else as another module's warning
    bool in_file;
  };
  const Case cases[] = {{"1", true, true}, {"0", true, false}, {"1", false, false}};
  install_daemon_log_hook();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + (c.native ? " native" : " other"));
    fs::remove_all("config");
    ::setenv("VANDRELLE_NATIVE_LOG", c.env, 1);
    ::testing::internal::CaptureStderr();
    if (c.native) {
      native_log("Raised RLIMIT_NOFILE from 1024 to 65536 (hard 1048576)");
    } else {
      base::log(base::LogLevel::warning, "index::walk",
                "Raised RLIMIT_NOFILE from 1024 to 65536 (hard 1048576)");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Raised RLIMIT_NOFILE from 1024 to 65536 (hard 1048576)\n");
    const std::string file = read_text("config/VandrelleNative.log");
    if (c.in_file) {
      EXPECT_TRUE(file.starts_with("[")) << file;
      EXPECT_TRUE(file.ends_with(" pid=" + std::to_string(::getpid()) +
                                 "] Raised RLIMIT_NOFILE from 1024 to 65536 (hard 1048576)\n"))
          << file;
    } else {
      EXPECT_EQ(file, "");
    }
  }
}

TEST_F(DefaultFilesTest, FirstStartWritesEverythingOnce) {
  ::setenv("VANDRELLE_INITIAL_PASSWORD", "first-pass", 1);
  ASSERT_TRUE(install_default_files());
  for (const char* path : {"config", "resources", "certs/crt.crt", "certs/key.key", "static/index.html.gz",
                           "static/.bundle_version", "resources/agreement.txt", "resources/license.txt",
                           "config/config.json", "config/share_config.json", "config/rules.json"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // Settings and the key are the owner's; the certificate and the resource texts are public.
  const mode_t old_mask = ::umask(0);  // whatever the mask, the modes are exact
  for (const auto& [path, mode] :
       std::initializer_list<std::pair<const char*, mode_t>>{{"certs/key.key", 0600},
                                                             {"config/config.json", 0600},
                                                             {"config/share_config.json", 0600},
                                                             {"config/rules.json", 0600},
                                                             {"certs/crt.crt", 0644},
                                                             {"resources/license.txt", 0644}}) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
  ::umask(old_mask);
  EXPECT_NE(read_text("config/rules.json").find("\"name\": \"Default\""), std::string::npos);
  EXPECT_EQ(read_text("static/.bundle_version"), kProgramVersion);
  EXPECT_NE(read_text("certs/key.key").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  const auto config = settings::load_config_file("config/config.json");
  ASSERT_TRUE(config);
  // Only the hash of the first password is stored.
  EXPECT_TRUE(config->password.starts_with("$argon2id$")) << config->password;
  EXPECT_TRUE(com::login::account_password_matches(config->password, "first-pass"));
  EXPECT_EQ(config->username, "root");

  // A second start changes nothing that exists.
  std::ofstream("config/config.json", std::ios::trunc) << "edited";
  std::ofstream("resources/agreement.txt", std::ios::trunc) << "edited";
  const std::string key = read_text("certs/key.key");
  ASSERT_TRUE(install_default_files());
  EXPECT_EQ(read_text("config/config.json"), "edited");
  EXPECT_EQ(read_text("resources/agreement.txt"), "edited");
  EXPECT_EQ(read_text("certs/key.key"), key);
}

// A generated first password is shown once on the terminal and kept nowhere in clear: the settings
// file has its hash, the native log never sees it, and a later start does not show it again.
TEST_F(DefaultFilesTest, GeneratedPasswordIsShownOnceAndStoredAsItsHash) {
  ::unsetenv("VANDRELLE_INITIAL_PASSWORD");
  ::setenv("VANDRELLE_NATIVE_LOG", "1", 1);
  install_daemon_log_hook();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install_default_files());
  const std::string shown = ::testing::internal::GetCapturedStdout();
  const std::string intro = "created with the password ";
  const auto at = shown.find(intro);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string password = shown.substr(at + intro.size(), 20);
  ASSERT_EQ(password.find_first_of(" \n"), std::string::npos) << shown;
  const auto config = settings::load_config_file("config/config.json");
  ASSERT_TRUE(config);
  EXPECT_TRUE(com::login::account_password_matches(config->password, password));
  native_log("a line of the native log");
  for (const char* path : {"config/config.json", "config/VandrelleNative.log"}) {
    EXPECT_EQ(read_text(path).find(password), std::string::npos) << path;
  }
  EXPECT_NE(read_text("config/VandrelleNative.log").find("a line of the native log"), std::string::npos);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install_default_files());
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find(password), std::string::npos);
}

// A later start removes what interrupted settings writes left behind (and nothing else) and
// narrows files that are wider than they should be.
TEST_F(DefaultFilesTest, StartRemovesTemporaryLeftoversAndNarrowsModes) {
  ::setenv("VANDRELLE_INITIAL_PASSWORD", "first-pass", 1);
  ASSERT_TRUE(install_default_files());
  const char* leftovers[] = {"config/.config.json.vandrelle-tmp-Ab12Cd34", "config/.rules.json.tmpZZ99zz00",
                             "certs/.crt.crt.vandrelle-tmp-00000000"};
  const char* kept[] = {"config/notes.tmp", "config/.hidden", ".config.json.vandrelle-tmp-Ab12Cd34",
                        "static/.x.vandrelle-tmp-Ab12Cd34"};
  for (const char* path : leftovers) std::ofstream(path) << "{\"password\":\"x\"}";
  for (const char* path : kept) std::ofstream(path) << "mine";
  for (const char* path : {"config/config.json", "config/rules.json", "certs/crt.crt", "certs/key.key",
                           "resources/agreement.txt"}) {
    ASSERT_EQ(::chmod(path, 0666), 0);
  }
  ASSERT_EQ(::chmod("config/share_config.json", 0400), 0);  // narrower than needed: stays

  ASSERT_TRUE(install_default_files());
  for (const char* path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const char* path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  for (const auto& [path, mode] :
       std::initializer_list<std::pair<const char*, mode_t>>{{"config/config.json", 0600},
                                                             {"config/rules.json", 0600},
                                                             {"config/share_config.json", 0400},
                                                             {"certs/key.key", 0600},
                                                             {"certs/crt.crt", 0644},
                                                             {"resources/agreement.txt", 0644}}) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
}

TEST_F(DefaultFilesTest, StaticFolderFollowsTheProgramVersion) {
  ASSERT_TRUE(install_static_assets("static"));
  std::ofstream("static/extra.txt") << "kept while the version matches";
  std::ofstream("static/.bundle_version", std::ios::trunc) << kProgramVersion << "\n";
  ASSERT_TRUE(install_static_assets("static"));
  EXPECT_TRUE(fs::exists("static/extra.txt"));

  std::ofstream("static/.bundle_version", std::ios::trunc) << "2.36.0";
  ASSERT_TRUE(install_static_assets("static"));
  EXPECT_FALSE(fs::exists("static/extra.txt"));
  EXPECT_EQ(read_text("static/.bundle_version"), kProgramVersion);
  for (const auto& entry : fs::directory_iterator(".")) {
    EXPECT_EQ(entry.path().filename().string().find("static.__bak__"), std::string::npos) << entry.path();
  }
  const auto index = embedded_static_asset("index.html.gz");
  ASSERT_TRUE(index);
  EXPECT_EQ(read_text("static/index.html.gz"), std::string(index->bytes));
  EXPECT_TRUE(embedded_static_asset("index.html.gz").has_value());
  EXPECT_FALSE(embedded_static_asset("index.html").has_value());

  fs::remove_all("static");
  std::ofstream("static") << "a file";
  const auto refused = install_static_assets("static");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (StepError{StepFailure::file_system, "path 'static' exists but is not a directory"}));
}

// Only the version reply and the static files run on the network threads: every spelling that the
// router would still take to an API route (escaped, doubled slashes) stays on the workers.
TEST(LightPathTest, OnlyTheVersionAndStaticFilesAreLight) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/", true},
      {"/index.html", true},
      {"/assets/app.js", true},
      {"/apix/y.js", true},
      {"/api/ver", true},
      {"/api/search", true},  // answers only a kept reply there, else asks for a worker
      {"/api/search_space_map", false},
      {"/api", false},
      {"/api/", false},
      {"//api/search", false},
      {"/%61pi/search", false},
      {"/api/ver/x", false},
      {"/x%20y.html", false},
  };
  for (const auto& [path, light] : cases) EXPECT_EQ(is_light_path(path), light) << path;
}

// With the WebDAV share on, its paths (however spelled) leave the network threads; the static files
// beside it stay light, and with the share off its base path is an ordinary static path.
TEST(LightPathTest, SharePathsAreNeverLight) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/share", false},      {"/share/", false},    {"/share/docs/a.txt", false}, {"//share/docs", false},
      {"/sharex/a.js", true}, {"/index.html", true}, {"/api/ver", true},           {"/api/search", true},
  };
  for (const auto& [path, light] : cases) EXPECT_EQ(is_light_path(path, "/share"), light) << path;
  EXPECT_TRUE(is_light_path("/share/a.js"));
}

// Over plain HTTP from another host only the peers' routes that exist stay: the method counts, a
// path of the peers' form that no route has is sent to TLS like any other, and so is a route of
// the page under a peer-like name.
TEST(PeerRouteTest, OnlyExistingPeerRoutesWithTheirMethodsAreKept) {
  const auto none = [](http::RequestContext&) {};
  const std::vector<http::ApiRoute> routes = {
      http::ApiRoute::post("sync/hello", none),
      http::ApiRoute::get("sync/status", none),
      http::ApiRoute::get("remote_instance_internal", none),
      http::ApiRoute::del("visual_query_upload_internal/{upload_id}", none),
      http::ApiRoute::post("search", none),
  };
  const auto kept = peer_route_test(routes);
  struct Case {
    http::Method method;
    const char* path;
    bool kept;
  } cases[] = {
      {http::Method::post, "/api/sync/hello", true},
      {http::Method::get, "/api/sync/hello", false},  // no GET route: the page's files would answer
      {http::Method::get, "/api/sync/status", true},
      {http::Method::get, "/api/sync/nothing", false},
      {http::Method::get, "/api/sync/", false},
      {http::Method::get, "/api/remote_instance_internal", true},
      {http::Method::get, "/api/remote_instance_internal/", true},  // as the router reads it
      {http::Method::get, "/api/x_internal", false},
      {http::Method::del, "/api/visual_query_upload_internal/u7", true},
      {http::Method::del, "/api/visual_query_upload_internal", false},
      {http::Method::post, "/api/search", false},
      {http::Method::get, "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.method, c.path), c.kept) << c.path;
}

// Settings naming folders that are not folders are refused with the line at fault; a good body, an
// absent list and a body the check cannot read all go on to the route itself.
TEST(FolderChecksTest, DriveLinesAndShareFoldersThatAreNoFoldersAreRefused) {
  base::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string file = (dir.path() / "plain.txt").string();
  std::ofstream(file) << "x";
  const std::string missing = folder + "/nowhere";

  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const Case drive_cases[] = {
      {{folder, folder + "/"}, std::nullopt},
      {{}, std::nullopt},
      {{folder, missing},
       "The drive list line \"" + missing + "\" cannot be indexed: no folder exists there."},
      {{file}, "The drive list line \"" + file + "\" cannot be indexed: this is a file, not a folder."},
      {{"home/me"},
       "The drive list line \"home/me\" cannot be indexed: not a full path: it must start with \"/\"."},
  };
  for (const Case& c : drive_cases)
    EXPECT_EQ(drive_list_problem(c.lines), c.want) << ::testing::PrintToString(c.lines);

  using settings_records::ShareUserUpdateRequest;
  const auto user = [](std::string root) {
    return ShareUserUpdateRequest{"u", "", {{"docs", std::move(root), false}}};
  };
  EXPECT_EQ(share_folder_problem({user(folder), user(" ")}), std::nullopt);
  // A name the share route refuses is left to its own words.
  EXPECT_EQ(share_folder_problem({{"u", "", {{"a/b", missing, false}}}}), std::nullopt);
  EXPECT_EQ(share_folder_problem({user(folder), user(missing)}),
            "The folder of share \"docs\" does not exist on this computer: " + missing);
  EXPECT_EQ(share_folder_problem({user(file)}),
            "The folder of share \"docs\" is a file, not a folder: " + file);

  int reached = 0;
  const http::Handler drives = checking_drive_lines([&](http::RequestContext&) { ++reached; });
  const http::Handler shares = checking_share_folders([&](http::RequestContext&) { ++reached; });
  const auto call = [](const http::Handler& handler, std::string body) {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.headers.set("content-type", "application/json");
    request.body = std::move(body);
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    handler(context);
    return std::make_pair(reply.status, reply.body());
  };
  const std::string config = R"({"current_password":"p","server_name":"s","port_https":1,"port_http":2,)"
                             R"("open_link_after_boot":false,"max_batch":3,"drive_list":)";
  const auto refused = call(drives, config + R"([")" + missing + R"("]})");
  EXPECT_EQ(refused.first, 400);
  EXPECT_NE(refused.second.find("no folder exists there"), std::string::npos) << refused.second;
  EXPECT_EQ(reached, 0);
  call(drives, config + R"([")" + folder + R"("]})");
  call(drives, config + "null}");
  call(drives, "not json");
  EXPECT_EQ(reached, 3);
  const auto share_refused = call(
      shares, R"({"current_password":"p","enabled":true,"users":[{"username":"u","password":"x","shares":)"
              R"([{"name":"docs","root":")" +
                  missing + R"("}]}]})");
  EXPECT_EQ(share_refused.first, 400);
  EXPECT_NE(share_refused.second.find("does not exist on this computer"), std::string::npos)
      << share_refused.second;
  EXPECT_EQ(reached, 3);
}

}  // namespace
}  // namespace vandrelle::daemon
