// A real daemon on loopback against the moves of a hostile client: password guessing, weak and
// empty passwords, files readable by others, settings copies left by a killed write, a flood of idle
// connections and clients that never read their replies. Every loop is bounded.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/system_user.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A number of /proc/<pid>/status ("VmRSS" in kB), or -1.
long proc_status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A path as the page puts it in a file route: encoded as one component, then once more.
std::string route_path(const fs::path& path) { return percent_component(percent_component(path.string())); }

// A header of a reply, or "<none>".
std::string header(const HttpResponse& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? "<none>" : it->second;
}

long open_descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A connected loopback socket, or -1. `receive_buffer_bytes` > 0 shrinks what the kernel takes in
// for a client that does not read.
int connect_loopback(std::uint16_t port, int receive_buffer_bytes = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer_bytes > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HardeningProcessTest : public ::testing::Test {
 protected:
  // The launch folder (the daemon's working folder) is "work" in a folder of the test's own.
  void SetUp() override {
    temp_.emplace("vandrelle-hardening-");
    root_ = temp_->path();
    dir_ = root_ / "work";
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "drive");
    std::ofstream(dir_ / "drive" / "one.txt") << "one";
  }
  void TearDown() override {
    stop();
    if (!tmpfs_.empty()) ::umount2(tmpfs_.c_str(), MNT_DETACH);
    temp_.reset();
  }

  // Writes the settings (the account password in clear, as an older file has it) and starts.
  void start(const std::string& password = "test-pass", std::uint64_t open_file_limit = 0,
             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    vandrelle::settings::Config config = vandrelle::settings::first_start_config(password);
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;  // beside any other daemon of the machine
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    restart("start", open_file_limit, environment);
  }
  void restart(const std::string& tag, std::uint64_t open_file_limit = 0,
               const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    daemon_ = start_daemon(dir_, tag, open_file_limit, environment);
    ASSERT_TRUE(wait_answer(url("/api/ver"), seconds(60))) << read_text(daemon_.output);
  }
  // Puts a tmpfs of `size_mib` at `folder` in a mount namespace of this test process's own (the
  // daemon, started later, inherits it); false where the process may not (not root).
  bool mount_tmpfs(const fs::path& folder, int size_mib) {
    if (!mount_private_tmpfs(folder, size_mib)) return false;
    tmpfs_ = folder;
    return true;
  }
  void stop() {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    daemon_.pid = -1;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  long login_status(const std::string& password, const std::string& from = "") {
    return fetch(url("/api/login"), "POST", R"({"username":"root","password":")" + password + "\"}",
                 {"Content-Type: application/json", "Accept: application/json"}, 20, from)
        .status;
  }
  HttpResponse post(const std::string& path, const std::string& body, const std::string& token) {
    return fetch(url(path), "POST", body,
                 {"Authorization: " + token, "Content-Type: application/json", "Accept: application/json"});
  }
  std::string config_text() const { return read_text(dir_ / "config" / "config.json"); }

  fs::path root_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
  fs::path tmpfs_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
};

// After four wrong passwords, a login is refused without being checked, even with the right
// password, until the delay has passed; the burst is logged once, without the passwords.
TEST_F(HardeningProcessTest, PasswordGuessingIsHeldAndLoggedOnce) {
  start();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login_status("guess-" + std::to_string(i)), 401);
  // A guesser gets no answer that depends on its guess while held: the right password fails too.
  const auto held_from = Clock::now();
  int refused = 0;
  for (int i = 0; i < 30; ++i) refused += login_status(i % 2 ? "test-pass" : "guess-x") == 401;
  EXPECT_EQ(refused, 30);
  // The first delay is one second; a later try with the right password passes and clears the count.
  std::this_thread::sleep_until(held_from + milliseconds(1100));
  EXPECT_EQ(login_status("test-pass"), 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(login_status("again-" + std::to_string(i)), 401);
  EXPECT_EQ(login_status("test-pass"), 200);  // three misses cost nothing

  const std::string log = read_text(daemon_.output);
  const std::string line =
      "4 failed logins for the user name \"root\" from 127.0.0.1; further logins with it from there are "
      "delayed";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos);
  EXPECT_EQ(log.find("test-pass"), std::string::npos);
}

// A new password of fewer than 8 characters, or of white space only, is refused with a sentence
// saying so, for the account and for a share user alike; an accepted one is stored as its hash
// only; an empty stored password logs nobody in and the daemon says so.
TEST_F(HardeningProcessTest, WeakAndEmptyPasswordsAreRefused) {
  start();
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  struct Weak {
    std::string password;  // as JSON text
    std::string brief;
  } weak_ones[] = {
      {"", "The new password must have at least 8 characters."},
      {"a", "The new password must have at least 8 characters."},
      {"1234567", "The new password must have at least 8 characters."},
      {"        ", "The new password must not be only white space."},
      {R"(\t \u3000\u00a0    )", "The new password must not be only white space."},
  };
  for (const Weak& weak : weak_ones) {
    const auto reply = post("/api/change_password",
                            R"({"old_password":"test-pass","new_password":")" + weak.password + "\"}", token);
    EXPECT_EQ(reply.status, 400) << weak.password;
    EXPECT_EQ(reply.body, R"({"error":{"code":400,"name":"Bad Request","brief":")" + weak.brief + "\"}}")
        << weak.password;
  }
  // A share user's password keeps the same rule.
  fs::create_directories(root_ / "docs");
  const auto share_user = [&](const std::string& password) {
    return post("/api/share_config",
                R"({"current_password":"test-pass","enabled":true,"users":[{"username":"u","password":")" +
                    password + R"(","shares":[{"name":"docs","root":")" + (root_ / "docs").string() +
                    R"("}]}]})",
                token);
  };
  EXPECT_EQ(share_user("x").body, R"({"error":"The new password must have at least 8 characters."})");
  EXPECT_EQ(share_user("1234567").status, 400);
  EXPECT_EQ(share_user("eight-ch").status, 200);
  EXPECT_NE(config_text().find("\"password\": \"test-pass\""), std::string::npos);  // nothing written
  const auto changed =
      post("/api/change_password", R"({"old_password":"test-pass","new_password":"long-enough-1"})", token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(config_text().find("long-enough-1"), std::string::npos);
  EXPECT_NE(config_text().find("\"password\":\"$argon2id$"), std::string::npos) << config_text();
  EXPECT_EQ(login_status("long-enough-1"), 200);

  stop();
  start("");
  EXPECT_EQ(login_status(""), 401);
  EXPECT_NE(read_text(daemon_.output).find("has no password, so nobody can log in"), std::string::npos)
      << read_text(daemon_.output);
}

// Whatever the creation mask, settings stay the owner's and public files are not writable by
// others; files left wider by an older version are narrowed; the copies that a killed settings
// write leaves are gone after the next start.
TEST_F(HardeningProcessTest, FileModesAndLeftoversOfKilledWrites) {
  const mode_t old_mask = ::umask(0);  // the daemon inherits it
  start();
  ::umask(old_mask);
  const std::regex temporary(R"(\..+\.(vandrelle-tmp-|tmp)[A-Za-z0-9]{8})");
  struct Case {
    const char* path;
    mode_t mode;
  };
  const Case modes[] = {
      {"config/config.json", 0600},     {"config/rules.json", 0600},       {"config/share_config.json", 0600},
      {"config/login_token.key", 0600}, {"certs/key.key", 0600},           {"certs/crt.crt", 0644},
      {"resources/license.txt", 0644},  {"resources/agreement.txt", 0644},
  };
  for (const Case& c : modes) EXPECT_EQ(mode_of(dir_ / c.path), c.mode) << c.path;

  // Kill the daemon in the middle of a run of settings writes, a few times.
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  const std::string store = R"({"current_password":"test-pass","server_name":"s","port_https":)" +
                            std::to_string(free_port()) + R"(,"port_http":)" + std::to_string(http_port_) +
                            R"(,"open_link_after_boot":false,"max_batch":3,"drive_list":[")" +
                            (dir_ / "drive").string() + R"("]})";
  for (int round = 0; round < 3; ++round) {
    std::thread writer([&] {
      for (int i = 0; i < 40; ++i)
        fetch(url("/api/update_config"), "POST", store,
              {"Authorization: " + token, "Content-Type: application/json"}, 2);
    });
    std::this_thread::sleep_for(milliseconds(150 + 100 * round));
    stop();
    writer.join();
    restart("round" + std::to_string(round));
  }
  // What an older version left: its own temporary form, and a settings file readable by all.
  stop();
  std::ofstream(dir_ / "config" / ".config.json.tmpAb12Cd34") << R"({"password":"x"})";
  std::ofstream(dir_ / "config" / ".rules.json.vandrelle-tmp-Zz09Yy87") << "{}";
  std::ofstream(dir_ / "config" / "my-notes.tmp") << "not ours";
  fs::permissions(dir_ / "config" / "rules.json", fs::perms(0666));
  fs::permissions(dir_ / "certs" / "crt.crt", fs::perms(0666));
  restart("last");
  std::vector<std::string> left;
  for (const auto& folder : {"config", "certs", "resources"}) {
    for (const auto& entry : fs::directory_iterator(dir_ / folder)) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, temporary)) left.push_back(name);
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(fs::exists(dir_ / "config" / "my-notes.tmp"));
  EXPECT_EQ(mode_of(dir_ / "config" / "rules.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "certs" / "crt.crt"), 0644u);
}

// Far more idle connections than the daemon may hold (its open-file limit is 256): a fresh client
// is still answered at once, and the daemon keeps its descriptors within the limit.
TEST_F(HardeningProcessTest, IdleConnectionFloodLeavesRoomForAFreshClient) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 1024) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  start("test-pass", /*open_file_limit=*/256);
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_loopback(http_port_);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 256u);  // the flood got through to accept
  const auto asked = Clock::now();
  const auto reply = fetch(url("/api/ver"), "GET", "", {}, 15);
  const auto took = Clock::now() - asked;
  EXPECT_EQ(reply.status, 200);
  // Well before the 10 s in which idle connections without a request are let go anyway, so the
  // answer came from the room the cap keeps, not from the flood timing out (a loaded machine may be
  // slow to answer, so the bound is not tight).
  EXPECT_LT(took, seconds(8)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  EXPECT_LE(open_descriptors(daemon_.pid), 256);
  for (const int fd : idle) ::close(fd);
  EXPECT_EQ(fetch(url("/api/ver"), "GET", "", {}, 5).status, 200);
}

// Clients that ask for a large reply and never read it are let go within a few seconds of their
// stall: the daemon's descriptors and memory come back to where they were.
TEST_F(HardeningProcessTest, NonReadingClientsAreDroppedAndMemoryReturns) {
  // Names long enough that one search reply is large.
  for (int i = 0; i < 3000; ++i)
    std::ofstream(dir_ / "drive" / (std::string(180, 'n') + "_" + std::to_string(i) + ".txt")) << "x";
  start();
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  const std::string body =
      R"({"mode":"wildcard","search_content":"nnn","case_sensitive":false,"kind":0,"search_by":"name",)"
      R"("sort_by":"name","sort_asc":true,"start":0,"end":2999})";
  const auto one = post("/api/search", body, token);
  ASSERT_EQ(one.status, 200);
  ASSERT_GT(one.body.size(), 500'000u);
  const std::string request =
      "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  std::this_thread::sleep_for(milliseconds(500));
  const long descriptors_before = open_descriptors(daemon_.pid);
  const long rss_before = proc_status_kb(daemon_.pid, "VmRSS");

  // 50 clients, each with a few requests in the pipe and a tiny receive window.
  std::vector<int> clients;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_loopback(http_port_, 4096);
    ASSERT_GE(fd, 0);
    std::string pipelined;
    for (int r = 0; r < 4; ++r) pipelined += request;
    ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pipelined.size()));
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(seconds(1));
  const long rss_held = proc_status_kb(daemon_.pid, "VmRSS");
  EXPECT_GE(open_descriptors(daemon_.pid), descriptors_before + 40);

  // The stall limit is a few seconds, but the replies are made one pool's width at a time: every
  // connection is let go, and the replies' memory handed back, well within the time limit. What the
  // daemon holds then is close to what it held before (allocator caches aside), far below the 50
  // replies it held meanwhile.
  // A sanitizer build keeps freed memory in quarantine and runs without the allocator that hands
  // it back, so there only the connections are checked.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMemoryReturns = false;
#else
  constexpr bool kMemoryReturns = true;
#endif
  const long memory_bound_kb = kMemoryReturns
                                   ? rss_before + 50L * static_cast<long>(one.body.size()) / 1024 / 4
                                   : std::numeric_limits<long>::max();
  eventually(
      [&] {
        return open_descriptors(daemon_.pid) <= descriptors_before + 2 &&
               proc_status_kb(daemon_.pid, "VmRSS") <= memory_bound_kb;
      },
      seconds(30), milliseconds(200));
  const long rss_after = proc_status_kb(daemon_.pid, "VmRSS");
  EXPECT_LE(open_descriptors(daemon_.pid), descriptors_before + 2);
  EXPECT_LE(rss_after, memory_bound_kb)
      << "RSS before " << rss_before << " kB, with stalled clients " << rss_held << " kB";
  for (const int fd : clients) ::close(fd);
  EXPECT_EQ(fetch(url("/api/ver")).status, 200);
}

// A guesser on fifty other loopback addresses, all of them guessing the owner's name, is one
// source to the daemon and gets its few free checks in all; the owner, who logged in from his own
// address before, keeps his way in meanwhile. The log names the source without any password.
TEST_F(HardeningProcessTest, TheOwnerLogsInWhileOtherAddressesGuess) {
  start();
  ASSERT_EQ(login_status("test-pass", "127.0.0.1"), 200);
  std::atomic<bool> guessing{true};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 5; ++t) {
    guessers.emplace_back([&, t] {
      // Ten addresses a thread, in turn, as fast as the daemon answers; bounded by the flag and a count.
      for (int i = 0; guessing && i < 2000; ++i) {
        login_status("guess-" + std::to_string(i), "127.0.0." + std::to_string(2 + t * 10 + i % 10));
        ++guesses;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));  // let the guessers reach their holds
  int owner_ok = 0;
  for (int i = 0; i < 10; ++i) {
    owner_ok += login_status("test-pass", "127.0.0.1") == 200;
    std::this_thread::sleep_for(milliseconds(200));
  }
  guessing = false;
  for (auto& g : guessers) g.join();
  EXPECT_EQ(owner_ok, 10);
  EXPECT_GT(guesses.load(), 100);
  // A guessing address stays held, also for the right password, and so does an address of the
  // same source that never logged in.
  EXPECT_EQ(login_status("test-pass", "127.0.0.2"), 401);
  EXPECT_EQ(login_status("test-pass", "127.0.0.200"), 401);
  const std::string log = read_text(daemon_.output);
  EXPECT_NE(log.find("16 failed logins from the loopback addresses; further logins from there are delayed"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("failed logins from 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find("guess-"), std::string::npos);
}

// Only the daemon's own pages may call it from a browser: a page of another site gets 403 and no
// origin named back (a preflight too), and its wrong passwords are not even counted; the daemon's
// own page, the desktop program's boot page and clients without an origin (peers, curl) pass.
TEST_F(HardeningProcessTest, OnlyTheDaemonsOwnPagesMayCallIt) {
  start();
  const std::string own = "http://127.0.0.1:" + std::to_string(http_port_);
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& origin,
                       const std::string& body = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    if (method == "OPTIONS")
      headers.insert(headers.end(), {"Access-Control-Request-Method: POST",
                                     "Access-Control-Request-Headers: content-type,authorization"});
    return fetch(url(path), method, body, headers);
  };
  const std::string wrong = R"({"username":"root","password":"wrong-one"})";
  for (const std::string& foreign :
       std::vector<std::string>{"http://evil.example", "https://attacker.test:" + std::to_string(http_port_),
                                "http://127.0.0.1:1", "null"}) {
    SCOPED_TRACE(foreign);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ask("POST", "/api/login", foreign, wrong).status, 403);
    const HttpResponse preflight = ask("OPTIONS", "/api/login", foreign);
    EXPECT_EQ(preflight.status, 403);
    EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(ask("GET", "/api/ver", foreign).status, 403);
  }
  // None of those reached the login: the owner from this address is not held.
  EXPECT_EQ(login_status("test-pass"), 200);
  const HttpResponse from_own =
      ask("POST", "/api/login", own, R"({"username":"root","password":"test-pass"})");
  EXPECT_EQ(from_own.status, 200);
  EXPECT_EQ(header(from_own, "access-control-allow-origin"), own);
  const HttpResponse preflight =
      ask("OPTIONS", "/api/search", "http://localhost:" + std::to_string(http_port_));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(header(preflight, "access-control-allow-origin"),
            "http://localhost:" + std::to_string(http_port_));
  const HttpResponse boot = ask("GET", "/api/ver", "vandrelle://localhost");
  EXPECT_EQ(boot.status, 200);
  EXPECT_EQ(header(boot, "access-control-allow-origin"), "vandrelle://localhost");
  const HttpResponse bare = ask("GET", "/api/ver", "");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(read_text(daemon_.output).find("failed logins"), std::string::npos);
}

// Over plain HTTP only the loopback is served as it was: a browser on the network is sent to the
// TLS port before it can send a password, while the peers' routes (those that exist) and the share
// stay where they are. Run in a network namespace of the test's own, where an address outside the loopback's
// range stands for the network.
TEST_F(HardeningProcessTest, APlainLoginFromTheNetworkIsSentToTls) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace for this process";
  // An address of this host outside 127/8 is a network address to the daemon, wherever it sits.
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.79.0.1/32 dev lo"), 0);
  start();
  const std::string lan = "10.79.0.1";
  const std::string plain = "http://" + lan + ":" + std::to_string(http_port_);
  const auto config = vandrelle::settings::load_config_file(dir_ / "config" / "config.json");
  ASSERT_TRUE(config);
  const std::string tls = "https://" + lan + ":" + std::to_string(config->port_https);
  const std::string login = R"({"username":"root","password":"test-pass"})";
  struct Case {
    std::string method, path;
    long status;
    std::string location;
  } cases[] = {
      {"POST", "/api/login", 308, tls + "/api/login"},
      {"GET", "/", 308, tls + "/"},
      {"GET", "/api/ver?x=1", 308, tls + "/api/ver?x=1"},
      {"GET", "/api/remote_instance_internal", 401, ""},  // a peer route: its own token check answers
      {"GET", "/api/sync/status", 401, ""},
      {"POST", "/api/sync/hello", 401, ""},
      // Only the peers' routes that exist stay on plain HTTP: anything else of their form would
      // answer the web interface's page.
      {"GET", "/api/sync/nothing", 308, tls + "/api/sync/nothing"},
      {"GET", "/api/sync/hello", 308, tls + "/api/sync/hello"},  // a POST route
      {"GET", "/api/x_internal", 308, tls + "/api/x_internal"},
      {"GET", "/api/remote_instance_internal/x", 308, tls + "/api/remote_instance_internal/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse r = fetch(plain + c.path, c.method, c.method == "POST" ? login : "",
                                 {"Content-Type: application/json"}, 20, lan);
    EXPECT_EQ(r.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(header(r, "location"), c.location);
    }
  }
  // Over TLS from the network, and over plain HTTP from the loopback, the login is served; the
  // daemon's own page on its network address is an origin of its own. The TLS port opens once its
  // certificate is ready, which on a busy machine comes after the plain port answers.
  ASSERT_TRUE(eventually([&] { return fetch(tls + "/api/ver", "GET", "", {}, 5, lan).status == 200; },
                         std::chrono::seconds(60)))
      << "the TLS port never answered";
  const HttpResponse secure =
      fetch(tls + "/api/login", "POST", login, {"Content-Type: application/json", "Origin: " + tls}, 20, lan);
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(header(secure, "access-control-allow-origin"), tls);
  EXPECT_EQ(login_status("test-pass", "127.0.0.1"), 200);
}

// Nothing is uploaded into the daemon's working folder, whoever the daemon acts for: not into it,
// not into its settings, and not below a folder that holds it, whatever the items' names say.
TEST_F(HardeningProcessTest, NothingIsUploadedIntoTheWorkingFolder) {
  const auto upload = [&](const std::string& token, const fs::path& target, const std::string& name) {
    const std::string boundary = "b79";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                             "\"\r\n\r\nplanted\r\n--" + boundary + "--\r\n";
    return fetch(url("/api/upload/" + route_path(target)), "POST", body,
                 {"Authorization: " + token, "Content-Type: multipart/form-data; boundary=" + boundary});
  };
  struct Identity {
    const char* label;
    bool real_user;
  } identities[] = {{"as root", false}, {"for a real user who owns the folder", true}};
  for (const Identity& who : identities) {
    SCOPED_TRACE(who.label);
    std::vector<std::pair<std::string, std::string>> environment;
    if (who.real_user) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
      ASSERT_TRUE(vandrelle::base::testing::ensure_system_user("vandrelle-upl",
                                                               "--no-create-home --shell /usr/sbin/nologin"));
      const passwd* user = ::getpwnam("vandrelle-upl");
      ASSERT_NE(user, nullptr);
      for (const fs::path& p : {root_, dir_, dir_ / "config"})
        ASSERT_EQ(::chown(p.c_str(), user->pw_uid, user->pw_gid), 0);
      environment = {{"SUDO_UID", std::to_string(user->pw_uid)},
                     {"SUDO_GID", std::to_string(user->pw_gid)},
                     {"SUDO_USER", "vandrelle-upl"}};
    }
    stop();
    start("test-pass", 0, environment);
    const std::string token = login_token(http_port_);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(upload(token, dir_, "VandrelleNative").status, 403);
    EXPECT_EQ(upload(token, dir_ / "config", "update_signing_key").status, 403);
    const HttpResponse below = upload(token, root_, "work/config/update_signing_key");
    EXPECT_EQ(below.status, 200);
    EXPECT_NE(below.body.find("\"status\":\"failed\""), std::string::npos) << below.body;
    EXPECT_EQ(upload(token, root_, "work/certs/evil.pem").body.find("\"success\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "config" / "update_signing_key"));
    EXPECT_FALSE(fs::exists(dir_ / "certs" / "evil.pem"));
    EXPECT_FALSE(fs::exists(dir_ / "VandrelleNative"));
    // Nor is anything of it served.
    EXPECT_EQ(fetch(url("/api/download/" + route_path(dir_ / "certs" / "key.key")), "GET", "",
                    {"Authorization: " + token})
                  .status,
              403);
  }
}

// Change callbacks without a session's token cost the daemon no memory: 32 of 60 MB each, half
// with their length declared and half chunked, are refused before their bodies are read.
TEST_F(HardeningProcessTest, UnauthenticatedCallbacksAreRefusedBeforeTheirBodies) {
  start();
  std::this_thread::sleep_for(milliseconds(500));
  std::ofstream(fs::path("/proc") / std::to_string(daemon_.pid) / "clear_refs") << "5";
  const long rss_before = proc_status_kb(daemon_.pid, "VmRSS");
  constexpr std::size_t kBody = 60u << 20;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 32; ++i) {
    senders.emplace_back([&, i] {
      const int fd = connect_loopback(http_port_);
      if (fd < 0) return;
      const bool chunked = i % 2 == 1;
      std::string head =
          "POST /api/change_call_back_internal HTTP/1.1\r\nHost: 127.0.0.1\r\nserver_name: peer\r\n"
          "Authorization: not-a-token\r\ninstance_id: i\r\nmount_session_id: s\r\n"
          "event_batch_id: b\r\nx-callback-signature: 00\r\nContent-Type: application/octet-stream\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string piece(1u << 20, 'x');
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      const std::string chunk = std::string(size_line) + piece + "\r\n";
      for (std::size_t sent = 0; sent < kBody; sent += piece.size()) {
        const std::string& bytes = chunked ? chunk : piece;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) break;  // the daemon has answered
      }
      std::string reply;
      char buffer[4096];
      timeval wait{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      for (ssize_t n;
           reply.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.starts_with("HTTP/1.1 401") || reply.starts_with("HTTP/1.1 413")) ++refused;
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  const long peak = proc_status_kb(daemon_.pid, "VmHWM");
  EXPECT_EQ(refused.load(), 32);
  EXPECT_LT(peak - rss_before, 100 * 1024) << "RSS before " << rss_before << " kB, peak " << peak << " kB";
  EXPECT_EQ(fetch(url("/api/ver")).status, 200);
}

// A linear content search with thousands of wildcards is refused at once with the reason, while an
// ordinary one still answers within a second; a bad mode or pattern is the client's error (400
// with the parser's words), never the server's.
TEST_F(HardeningProcessTest, CostlyAndWrongContentSearchesAreTheClientsToMend) {
  for (int i = 0; i < 5; ++i)
    std::ofstream(dir_ / "drive" / ("doc" + std::to_string(i) + ".txt")) << "quarterly report " << i;
  std::ofstream(dir_ / "config" / "rules.json")
      << R"({"rules":[{"mode":"wildcard","search_content":"*.txt","case_sensitive":false,"search_by":"name",)"
         R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
         R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})";
  start();
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(eventually(
      [&] {
        const std::string body = post("/api/content_status", "", token).body;
        return body.find(R"("indexing":false)") != std::string::npos &&
               body.find(R"("searchable_files":6)") != std::string::npos;
      },
      seconds(60)))
      << post("/api/content_status", "", token).body;
  const auto search = [&](const std::string& mode, const std::string& text, bool linear) {
    return post("/api/content_search",
                R"({"mode":")" + mode + R"(","search_content":")" + text +
                    R"(","sort_by":"none","sort_asc":false,)"
                    R"("snippet":false,"start":0,"end":9,"linear":)" +
                    (linear ? "true" : "false") + "}",
                token);
  };
  std::vector<std::thread> costly;
  std::vector<long> took_ms(16);
  std::vector<HttpResponse> costly_replies(16);
  for (int i = 0; i < 16; ++i) {
    costly.emplace_back([&, i] {
      const auto started = Clock::now();
      costly_replies[i] = search("wildcard", std::string(5000, '?'), true);
      took_ms[i] = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    });
  }
  const auto asked = Clock::now();
  const HttpResponse normal = search("regular", "report", false);
  const auto normal_took = Clock::now() - asked;
  for (auto& t : costly) t.join();
  EXPECT_EQ(normal.status, 200);
  EXPECT_NE(normal.body.find(R"("total":5)"), std::string::npos) << normal.body;
  EXPECT_LT(normal_took, seconds(1));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(costly_replies[i].status, 400);
    EXPECT_EQ(costly_replies[i].body, R"({"error":"Pattern too long: 5000 bytes, at most 1024"})");
    EXPECT_LT(took_ms[i], 10'000);  // within the scan budget, whatever the machine's load
  }
  const HttpResponse bad_mode = search("nope", "report", false);
  EXPECT_EQ(bad_mode.status, 400);
  EXPECT_EQ(bad_mode.body, R"({"error":"Unsupported mode nope"})");
  const HttpResponse bad_regex = search("regex", "(report", false);
  EXPECT_EQ(bad_regex.status, 400);
  EXPECT_NE(bad_regex.body.find("RegexQueryError"), std::string::npos) << bad_regex.body;
  EXPECT_EQ(search("regex", "(report", true).status, 400);
}

// On a full disk the settings routes and the upload say so (507, "No space left on the device."),
// and store again once there is room. The working folder and the upload target are on a small
// tmpfs of the test's own.
TEST_F(HardeningProcessTest, AFullDiskIsToldAsSuch) {
  if (!mount_tmpfs(root_, 64)) GTEST_SKIP() << "needs root to mount a tmpfs";
  fs::create_directories(dir_ / "config");
  fs::create_directories(dir_ / "drive");
  fs::create_directories(root_ / "inbox");
  start();
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  // Fill what is left.
  {
    std::ofstream filler(root_ / "filler", std::ios::binary);
    const std::string block(1u << 20, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  {
    std::ofstream more(root_ / "filler-tail", std::ios::binary);
    while (more.put('f')) {
    }
  }
  const std::string store =
      R"({"current_password":"test-pass","server_name":"full","port_https":)" +
      std::to_string(vandrelle::settings::load_config_file(dir_ / "config" / "config.json")->port_https) +
      R"(,"port_http":)" + std::to_string(http_port_) +
      R"(,"open_link_after_boot":false,"max_batch":3,"drive_list":[")" + (dir_ / "drive").string() + R"("]})";
  const std::string no_space =
      R"({"error":{"code":507,"name":"Insufficient Storage","brief":"No space left on the device."}})";
  const HttpResponse update = post("/api/update_config", store, token);
  EXPECT_EQ(update.status, 507);
  EXPECT_EQ(update.body, no_space);
  const HttpResponse change =
      post("/api/change_password", R"({"old_password":"test-pass","new_password":"another-pass"})", token);
  EXPECT_EQ(change.status, 507);
  EXPECT_EQ(change.body, no_space);
  const std::string boundary = "b79";
  const std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n" +
      std::string(2u << 20, 'u') + "\r\n--" + boundary + "--\r\n";
  const HttpResponse upload =
      fetch(url("/api/upload/" + route_path(root_ / "inbox")), "POST", body,
            {"Authorization: " + token, "Content-Type: multipart/form-data; boundary=" + boundary});
  EXPECT_EQ(upload.status, 507);
  EXPECT_EQ(upload.body, R"({"error":"No space left on the device."})");
  EXPECT_TRUE(fs::is_empty(root_ / "inbox"));
  // With room again, the same requests store.
  fs::remove(root_ / "filler");
  EXPECT_EQ(post("/api/update_config", store, token).status, 200);
  EXPECT_NE(config_text().find("\"server_name\":\"full\""), std::string::npos);
}

}  // namespace
