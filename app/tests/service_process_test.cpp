// The daemon as the user's service, with a real test user and the real sudo: a plain user's start
// elevates through sudo on a terminal and every file it makes belongs to that user; start at login
// installs a root-owned launcher, a checked sudoers rule and the user's autostart entry, and the
// entry's command starts the root daemon without any stored password. Needs root (it creates the
// user "vdtest" and a sudoers drop-in, and removes both); skipped otherwise.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/daemon/native_helper.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using vandrelle::testing::fetch;
using vandrelle::testing::free_port;
using vandrelle::testing::read_text;

constexpr const char* kUser = "vdtest";
constexpr const char* kTestRule = "/etc/sudoers.d/vandrelle-test-vdtest";

std::string random_text(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[device() % (sizeof kAlphabet - 1)]);
  return out;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The processes whose /proc folder passes `keep`.
std::vector<pid_t> processes_where(const std::function<bool(const fs::path&)>& keep) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (keep(entry.path())) out.push_back(std::stoi(name));
  }
  return out;
}

// The process's parent, or -1 once it is gone.
pid_t parent_of(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nPPid:\t");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 7));
}

// The daemons running as root with `work` as their current folder. A child the daemon has forked
// and not yet turned into another program (or another user) looks the same, so a match whose
// parent is a match is not counted.
std::vector<pid_t> root_daemons(const fs::path& work) {
  const auto matches = processes_where([&](const fs::path& proc) {
    std::error_code ec;
    if (fs::read_symlink(proc / "cwd", ec) != work || ec) return false;
    if (fs::read_symlink(proc / "exe", ec).filename() != "vandrelle" || ec) return false;
    return read_text(proc / "status").find("\nUid:\t0\t0\t") != std::string::npos;
  });
  std::vector<pid_t> out;
  for (const pid_t pid : matches) {
    const pid_t parent = parent_of(pid);
    if (parent != -1 && std::find(matches.begin(), matches.end(), parent) == matches.end())
      out.push_back(pid);
  }
  return out;
}

// Every process, of any user, whose current folder is `work` or lies below it.
std::vector<pid_t> processes_within(const fs::path& work) {
  return processes_where([&](const fs::path& proc) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
    return !ec && std::mismatch(work.begin(), work.end(), cwd.begin(), cwd.end()).first == work.end();
  });
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  return vandrelle::base::testing::eventually(condition, limit);
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    password_ = random_text(24);
    created_user_ = ::getpwnam(kUser) == nullptr;
    if (created_user_) {
      ASSERT_EQ(run(std::string("useradd -m -s /bin/bash ") + kUser), 0);
    }
    ASSERT_EQ(run("echo '" + std::string(kUser) + ":" + password_ + "' | chpasswd"), 0);
    const std::string temp = std::string(kTestRule) + ".new";
    std::ofstream(temp) << kUser << " ALL=(ALL:ALL) ALL\n";
    ::chmod(temp.c_str(), 0440);
    ASSERT_EQ(run("visudo -cqf " + temp), 0);
    ASSERT_EQ(::rename(temp.c_str(), kTestRule), 0);
  }
  static void TearDownTestSuite() {
    if (::geteuid() != 0) return;
    ::unlink(kTestRule);
    if (const passwd* pw = ::getpwnam(kUser)) {
      const std::string uid = std::to_string(pw->pw_uid);
      ::unlink(("/etc/sudoers.d/zz-vandrelle-boot-" + uid).c_str());
      fs::remove_all("/usr/local/libexec/vandrelle/" + uid);
    }
    std::error_code ec;
    fs::remove("/usr/local/libexec/vandrelle", ec);  // only when empty
    if (created_user_) run(std::string("userdel -r ") + kUser + " 2>/dev/null");
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates the user vdtest and a sudoers rule";
    // A tracer's seccomp filter sets no-new-privileges, under which sudo refuses to run at all
    // (scripts/test runs these tests untraced for that reason).
    if (std::ifstream status("/proc/self/status"); status) {
      for (std::string line; std::getline(status, line);)
        if (line == "NoNewPrivs:\t1") GTEST_SKIP() << "no-new-privileges is set: sudo cannot run";
    }
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
    work_ = fs::path(home_) / ("vandrelle-work-" + random_text(8));
    fs::create_directories(work_ / "config");
    account_password_ = random_text(16);
    vandrelle::settings::Config config = vandrelle::settings::first_start_config(account_password_);
    port_ = free_port();
    config.port_http = port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{};
    config.instance_policy.allow_multi_vandrelle = true;
    // Kept by an older version: removed at the first start and never written back.
    legacy_password_ = "legacy-" + random_text(12);
    config.saved_system_password = legacy_password_;
    ASSERT_TRUE(vandrelle::settings::save_config_file(work_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    ASSERT_EQ(run("chown -R " + std::string(kUser) + ": " + work_.string()), 0);
  }

  void TearDown() override {
    if (work_.empty()) return;
    // Besides the root daemon, the login script starts the user's desktop program two seconds
    // later, as the user, in the work folder: a folder removed under it gets written again.
    EXPECT_TRUE(wait_for(
        [&] {
          const auto pids = processes_within(work_);
          for (const pid_t pid : pids) ::kill(pid, SIGKILL);
          return pids.empty();
        },
        std::chrono::seconds(10)));
    if (master_ >= 0) ::close(master_);
    fs::remove_all(work_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string token() {
    const auto reply =
        fetch(url("/api/login"), "POST", R"({"username":"root","password":")" + account_password_ + "\"}",
              {"content-type: application/json"});
    const auto at = reply.body.find("\"access_token\":\"");
    if (reply.status != 200 || at == std::string::npos) return "";
    const auto start = at + 16;
    return reply.body.substr(start, reply.body.find('"', start) - start);
  }

  vandrelle::testing::HttpResponse post(const std::string& path, const std::string& body) {
    return fetch(url(path), "POST", body, {"content-type: application/json", "authorization: " + token()});
  }

  void shut_down_daemon() {
    post("/api/internal/shutdown", "");
    EXPECT_TRUE(wait_for([&] { return root_daemons(work_).empty(); }, std::chrono::seconds(20)));
  }

  // Every entry below `folder` belongs to the test user.
  void expect_owned_by_user(const fs::path& folder) {
    std::size_t count = 0;
    EXPECT_EQ(stat_of(folder).st_uid, uid_) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      ++count;
      EXPECT_EQ(stat_of(entry.path()).st_uid, uid_) << entry.path();
    }
    EXPECT_GT(count, 0u) << folder;
  }

  static inline std::string password_;
  static inline bool created_user_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_;
  fs::path work_;
  std::string account_password_;
  std::string legacy_password_;
  std::uint16_t port_ = 0;
  int master_ = -1;
};

TEST_F(ServiceProcessTest, PlainUserStartElevatesThroughSudoOnATerminal) {
  pid_t child = ::forkpty(&master_, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VANDRELLE_LAUNCH_CWD", work_.c_str(), 1);
    ::setenv("DISPLAY", ":9", 1);
    if (::chdir(work_.c_str()) != 0) ::_exit(126);
    ::execl("/usr/sbin/runuser", "runuser", "--pty", "-u", kUser, "--", VANDRELLE_BINARY, "--mode", "daemon",
            nullptr);
    ::_exit(127);
  }
  // sudo asks on the terminal; the plain process ends at once with status 0.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find("[sudo] password") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ASSERT_NE(seen.find("[sudo] password"), std::string::npos) << seen;
  const std::string answer = password_ + "\n";
  ASSERT_EQ(::write(master_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(vandrelle::testing::wait_exit(child, std::chrono::seconds(30)), 0);
  ASSERT_TRUE(vandrelle::testing::wait_answer(url("/api/ver"), std::chrono::seconds(60))) << seen;

  const auto daemons = root_daemons(work_);
  ASSERT_EQ(daemons.size(), 1u);
  std::string environ_text = read_text("/proc/" + std::to_string(daemons[0]) + "/environ");
  for (char& c : environ_text) c = c == '\0' ? '\n' : c;
  EXPECT_NE(environ_text.find("\nVANDRELLE_REAL_USER=vdtest\n"), std::string::npos);
  EXPECT_NE(environ_text.find("\nSUDO_USER=vdtest\n"), std::string::npos);
  EXPECT_NE(environ_text.find("\nVANDRELLE_REAL_ENV_DISPLAY=:9\n"), std::string::npos);
  expect_owned_by_user(work_ / "static");
  expect_owned_by_user(work_ / "config");

  // Start at login: three files, no password, the Exec line starts the root daemon.
  const auto applied =
      post("/api/boot_autostart/apply", R"({"current_password":")" + account_password_ +
                                            R"(","enable":true,"system_password":")" + password_ + "\"}");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_NE(applied.body.find("\"installed\":true"), std::string::npos) << applied.body;
  EXPECT_NE(applied.body.find("\"has_saved_system_password\":false"), std::string::npos);
  const std::string uid = std::to_string(uid_);
  const fs::path script = "/usr/local/libexec/vandrelle/" + uid + "/vandrelle_boot_start.sh";
  const fs::path rule = "/etc/sudoers.d/zz-vandrelle-boot-" + uid;
  const fs::path entry = fs::path(home_) / ".config/autostart/com.quellmark.vandrelle.root.desktop";
  EXPECT_EQ(stat_of(script).st_uid, 0u);
  EXPECT_EQ(stat_of(script).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(script.parent_path()).st_uid, 0u);
  EXPECT_EQ(stat_of(script.parent_path()).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(rule).st_uid, 0u);
  EXPECT_EQ(stat_of(rule).st_mode & 07777, 0440u);
  EXPECT_EQ(run("visudo -cqf " + rule.string()), 0);
  EXPECT_EQ(stat_of(entry).st_uid, uid_);
  EXPECT_EQ(stat_of(entry).st_mode & 07777, 0644u);
  // The settings were rewritten by the switch: the old saved password is not among them.
  EXPECT_EQ(read_text(work_ / "config" / "config.json").find(legacy_password_), std::string::npos);
  EXPECT_EQ(stat_of(work_ / "config" / "config.json").st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(work_ / "config" / "config.json").st_uid, uid_);
  const std::string entry_text = read_text(entry);
  EXPECT_NE(entry_text.find("Exec=/usr/bin/sudo -n \"" + script.string() + "\"\n"), std::string::npos);
  const auto status = fetch(url("/api/boot_autostart/status"), "GET", "", {"authorization: " + token()});
  EXPECT_NE(status.body.find("\"enabled_in_config\":true,\"installed\":true"), std::string::npos)
      << status.body;

  shut_down_daemon();
  ::close(master_);
  master_ = -1;
  // The entry's command, run by the user's session at login.
  EXPECT_EQ(run("runuser -u vdtest -- /usr/bin/sudo -n " + script.string() + " </dev/null"), 0);
  ASSERT_TRUE(vandrelle::testing::wait_answer(url("/api/ver"), std::chrono::seconds(60)));
  const auto booted = root_daemons(work_);
  ASSERT_EQ(booted.size(), 1u);
  environ_text = read_text("/proc/" + std::to_string(booted[0]) + "/environ");
  for (char& c : environ_text) c = c == '\0' ? '\n' : c;
  EXPECT_NE(environ_text.find("\nVANDRELLE_REAL_USER=vdtest\n"), std::string::npos);
  EXPECT_NE(environ_text.find("\nVANDRELLE_REAL_UID=" + uid + "\n"), std::string::npos);
  // Nothing the user's session says reaches root's own search path.
  EXPECT_NE(environ_text.find("\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
            std::string::npos);
  // The sudo password is nowhere: not in the work folder, not in /etc, not in the home.
  EXPECT_EQ(run("grep -rqF -- '" + password_ + "' " + work_.string() + " /etc " + home_ + " 2>/dev/null"), 1);

  const auto removed = post("/api/boot_autostart/apply",
                            R"({"current_password":")" + account_password_ + R"(","enable":false})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(script.parent_path()));
  EXPECT_FALSE(fs::exists(rule));
  EXPECT_FALSE(fs::exists(entry));
  shut_down_daemon();
}

TEST_F(ServiceProcessTest, WithoutATerminalPkexecIsAskedFirst) {
  const fs::path bin = work_ / "bin";
  fs::create_directories(bin);
  const fs::path record = work_ / "pkexec.args";
  std::ofstream(bin / "pkexec") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                << record.string() << "'\nexit 0\n";
  ::chmod((bin / "pkexec").c_str(), 0755);
  ASSERT_EQ(run("chown -R vdtest: " + bin.string()), 0);
  EXPECT_EQ(run("cd " + work_.string() + " && runuser -u vdtest -- env PATH=" + bin.string() +
                ":/usr/bin:/bin VANDRELLE_LAUNCH_CWD=" + work_.string() + " " + VANDRELLE_BINARY +
                " --mode daemon </dev/null >/dev/null 2>&1"),
            0);
  const std::string args = read_text(record);
  const std::string expected_head =
      "/bin/sh\n-c\ncd \"$1\" || exit 1\nshift\n/usr/bin/env \"$@\" </dev/null >/dev/null 2>&1 &\nsh\n" +
      work_.string() + "\nVANDRELLE_REAL_UID=" + std::to_string(uid_) + "\n";
  EXPECT_EQ(args.rfind(expected_head, 0), 0u) << args;
  EXPECT_NE(args.find("\nVANDRELLE_ELEVATED=1\n"), std::string::npos);
  EXPECT_NE(args.find(std::string("\n") + VANDRELLE_BINARY + "\n--mode\ndaemon\n"), std::string::npos)
      << args;
}

TEST_F(ServiceProcessTest, RootStartsTheHelperAsTheUserInTheirSession) {
  const fs::path helper = work_ / "VandrelleNative";
  const fs::path out = work_ / "helper.out";
  std::ofstream(helper) << "#!/bin/sh\n{ id -u; env; } > '" << out.string() << "'\n";
  ::chmod(helper.c_str(), 0644);
  ASSERT_EQ(::chown(helper.c_str(), uid_, gid_), 0);
  const std::pair<const char*, std::string> env[] = {{"VANDRELLE_REAL_UID", std::to_string(uid_)},
                                                     {"VANDRELLE_REAL_GID", std::to_string(gid_)},
                                                     {"VANDRELLE_REAL_USER", kUser},
                                                     {"VANDRELLE_REAL_ENV_DISPLAY", ":5"},
                                                     {"DISPLAY", ":0"}};
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  const auto launched = vandrelle::daemon::launch_native_helper(helper, work_);
  // A helper that root did not see belong to the user is never made executable.
  const fs::path foreign = work_ / "foreign" / "VandrelleNative";
  fs::create_directories(foreign.parent_path());
  std::ofstream(foreign) << "#!/bin/sh\n";
  ::chmod(foreign.c_str(), 0644);
  const auto refused = vandrelle::daemon::launch_native_helper(foreign, foreign.parent_path());
  for (const auto& [name, value] : env) ::unsetenv(name);
  ASSERT_TRUE(launched) << launched.error().message;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, vandrelle::daemon::StepFailure::refused);
  EXPECT_EQ(stat_of(foreign).st_mode & 0777, 0644u);
  ASSERT_TRUE(
      wait_for([&] { return read_text(out).find("PATH=") != std::string::npos; }, std::chrono::seconds(10)));
  const std::string text = read_text(out);
  EXPECT_EQ(text.rfind(std::to_string(uid_) + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nDISPLAY=:5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nUSER=vdtest\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("VANDRELLE_"), std::string::npos) << text;
  EXPECT_EQ(stat_of(helper).st_mode & 0111, 0111u);
}

}  // namespace
