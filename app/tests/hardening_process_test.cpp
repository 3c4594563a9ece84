// A real daemon on loopback against the moves of a hostile client: password guessing, weak and
// empty passwords, files readable by others, settings copies left by a killed write, a flood of idle
// connections and clients that never read their replies. Every loop is bounded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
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
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vandrelle-hardening-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "drive");
    std::ofstream(dir_ / "drive" / "one.txt") << "one";
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  // Writes the settings (the account password in clear, as an older file has it) and starts.
  void start(const std::string& password = "test-pass", std::uint64_t open_file_limit = 0) {
    vandrelle::settings::Config config = vandrelle::settings::first_start_config(password);
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;  // beside any other daemon of the machine
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    restart("start", open_file_limit);
  }
  void restart(const std::string& tag, std::uint64_t open_file_limit = 0) {
    daemon_ = start_daemon(dir_, tag, open_file_limit);
    ASSERT_TRUE(wait_answer(url("/api/ver"), seconds(60))) << read_text(daemon_.output);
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
  long login_status(const std::string& password) {
    return fetch(url("/api/login"), "POST", R"({"username":"root","password":")" + password + "\"}",
                 {"Content-Type: application/json", "Accept: application/json"})
        .status;
  }
  HttpResponse post(const std::string& path, const std::string& body, const std::string& token) {
    return fetch(url(path), "POST", body,
                 {"Authorization: " + token, "Content-Type: application/json", "Accept: application/json"});
  }
  std::string config_text() const { return read_text(dir_ / "config" / "config.json"); }

  fs::path dir_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
};

// From the fifth wrong password on, a login is refused without being checked, even with the right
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
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login_status("again-" + std::to_string(i)), 401);
  EXPECT_EQ(login_status("test-pass"), 200);  // four misses are free

  const std::string log = read_text(daemon_.output);
  const std::string line = "5 failed logins from 127.0.0.1; further logins from there are delayed";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos);
  EXPECT_EQ(log.find("test-pass"), std::string::npos);
}

// A new password of fewer than 8 characters is refused with a sentence saying so; an accepted one
// is stored as its hash only; an empty stored password logs nobody in and the daemon says so.
TEST_F(HardeningProcessTest, WeakAndEmptyPasswordsAreRefused) {
  start();
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  for (const std::string weak : {"", "a", "1234567"}) {
    const auto reply =
        post("/api/change_password", R"({"old_password":"test-pass","new_password":")" + weak + "\"}", token);
    EXPECT_EQ(reply.status, 400) << weak;
    EXPECT_EQ(reply.body, R"({"error":{"code":400,"name":"Bad Request",)"
                          R"("brief":"The new password must have at least 8 characters."}})")
        << weak;
  }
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
  const auto deadline = Clock::now() + seconds(30);
  while (Clock::now() < deadline && (open_descriptors(daemon_.pid) > descriptors_before + 2 ||
                                     proc_status_kb(daemon_.pid, "VmRSS") > memory_bound_kb)) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  const long rss_after = proc_status_kb(daemon_.pid, "VmRSS");
  EXPECT_LE(open_descriptors(daemon_.pid), descriptors_before + 2);
  EXPECT_LE(rss_after, memory_bound_kb)
      << "RSS before " << rss_before << " kB, with stalled clients " << rss_held << " kB";
  for (const int fd : clients) ::close(fd);
  EXPECT_EQ(fetch(url("/api/ver")).status, 200);
}

}  // namespace
