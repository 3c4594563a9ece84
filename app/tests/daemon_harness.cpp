#include "app/tests/daemon_harness.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::testing {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Whether a socket of `type` can take `port` on every address right now.
bool port_free(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET6, type, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Test processes running side by side draw ports from one range, and a port found free is only bound
// later, when the daemon starts. Each drawn port is claimed by a file named after it, holding the
// claiming process's id, so no other test process (these tests or the web tests, which follow the
// same protocol) takes it in between; the claims are removed when the process exits, and a claim
// whose process is gone is taken over.
const fs::path kClaimFolder = "/tmp/vandrelle-test-ports";

struct PortClaims {
  pid_t owner = ::getpid();
  std::vector<fs::path> files;
  ~PortClaims() {
    if (::getpid() != owner) return;  // a forked child leaving must not drop its parent's claims
    std::error_code ec;
    for (const auto& file : files) fs::remove(file, ec);
  }
};

PortClaims& claims() {
  static PortClaims held;
  return held;
}

bool create_claim(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const std::string pid = std::to_string(::getpid());
  const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  claims().files.push_back(file);
  return written;
}

bool claim_port(std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(kClaimFolder, ec);
  ::chmod(kClaimFolder.c_str(), 01777);
  const fs::path file = kClaimFolder / std::to_string(port);
  if (create_claim(file)) return true;
  if (errno != EEXIST) return false;
  const pid_t holder = static_cast<pid_t>(std::atol(read_text(file).c_str()));
  // A claim just created may not hold its id yet: only a claim naming a process that is gone is stale.
  if (holder <= 0 || ::kill(holder, 0) == 0 || errno == EPERM) return false;
  // The holder is gone: move its claim aside (only one taker can) and claim afresh.
  const fs::path aside = file.string() + ".stale-" + std::to_string(::getpid());
  if (::rename(file.c_str(), aside.c_str()) != 0) return false;
  fs::remove(aside, ec);
  return create_claim(file);
}

void drop_claim(std::uint16_t port) {
  auto& files = claims().files;
  const fs::path file = kClaimFolder / std::to_string(port);
  std::erase(files, file);
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

// A port for a daemon under test, free for TCP and UDP (the HTTPS port also serves HTTP/3; a daemon that
// finds either taken moves to new ports, where the test would not look). It is drawn below the
// kernel's ephemeral range (32768 and up), where the client sockets of other tests and programs
// take their source ports and could take it between this check and the daemon's bind, and it stays
// claimed against other test processes until this one exits.
std::uint16_t free_port() {
  static std::mt19937 draw(
      static_cast<std::uint32_t>(::getpid()) ^
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(draw));
    if (!claim_port(port)) continue;
    if (port_free(SOCK_STREAM, port) && port_free(SOCK_DGRAM, port)) return port;
    drop_claim(port);
  }
  return 0;
}

bool mount_private_tmpfs(const fs::path& folder, int size_mib) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  fs::create_directories(folder);
  const std::string options = "size=" + std::to_string(size_mib) + "m,mode=0755";
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

Daemon start_daemon(const fs::path& folder, const std::string& tag, std::uint64_t open_file_limit,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
  Daemon daemon;
  daemon.output = folder / ("daemon-" + tag + ".log");
  daemon.pid = ::fork();
  if (daemon.pid == 0) {
    if (open_file_limit != 0) {
      const rlimit limit{open_file_limit, open_file_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int fd = ::open(daemon.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("VANDRELLE_LAUNCH_CWD", folder.c_str(), 1);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(VANDRELLE_BINARY, VANDRELLE_BINARY, "--mode", "daemon", nullptr);
    ::_exit(127);
  }
  return daemon;
}

namespace {

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

Daemon start_daemon_in_user_namespace(const fs::path& folder, const std::string& tag,
                                      std::uint64_t inotify_watches,
                                      const std::vector<std::pair<std::string, std::string>>& environment) {
  Daemon daemon;
  daemon.output = folder / ("daemon-" + tag + ".log");
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1\n";
  daemon.pid = ::fork();
  if (daemon.pid == 0) {
    const int fd = ::open(daemon.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Only this (single-threaded) child enters the namespace.
    if (::unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", uid_map) || !write_proc("/proc/self/gid_map", gid_map) ||
        !write_proc("/proc/sys/user/max_inotify_watches", std::to_string(inotify_watches))) {
      std::perror("user namespace");
      ::_exit(126);
    }
    ::setenv("VANDRELLE_LAUNCH_CWD", folder.c_str(), 1);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(VANDRELLE_BINARY, VANDRELLE_BINARY, "--mode", "daemon", nullptr);
    ::_exit(127);
  }
  return daemon;
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int code = -1;
  base::testing::eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit, std::chrono::milliseconds(50));
  return code;
}

// True once no process holds the daemon's instance lock (the abstract name can be bound again).
bool wait_lock_released(std::chrono::seconds limit) {
  const std::string name = "com.quellmark.vandrelle.vandrelle";
  return base::testing::eventually(
      [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
      },
      limit, std::chrono::milliseconds(50));
}

bool wait_answer(const std::string& url, std::chrono::seconds limit) {
  return base::testing::eventually([&] { return fetch(url, "GET", "", {}, 2).status == 200; }, limit);
}

std::string login_token(std::uint16_t port) {
  const auto reply =
      fetch("http://127.0.0.1:" + std::to_string(port) + "/api/login", "POST",
            R"({"username":"root","password":"test-pass"})", {"Content-Type: application/json"});
  const auto at = reply.body.find("\"access_token\":\"");
  if (reply.status != 200 || at == std::string::npos) return "";
  return reply.body.substr(at + 16, reply.body.find('"', at + 16) - at - 16);
}

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string percent_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

std::filesystem::path artefacts() {
  const char* dir = std::getenv("VANDRELLE_WEB_ARTEFACTS");
  std::filesystem::path path =
      dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "desktop-artefacts";
  std::filesystem::create_directories(path);
  return path;
}

base::UniqueFd hold_port(std::uint16_t port) {
  base::UniqueFd holder(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!holder) return holder;
  int one = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder.get(), 16) != 0)
    return base::UniqueFd();
  return holder;
}

bool in_private_network() {
  const char* marked = std::getenv("VANDRELLE_TEST_PRIVATE_NETWORK");
  return marked && std::string_view(marked) == "1";
}

std::vector<pid_t> launched_daemons(const std::filesystem::path& folder) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == folder &&
        read_text(entry.path() / "cmdline").find("--vandrelle-desktop-backend") != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

void PeerDaemon::create(const std::string& prefix, const std::string& server_name,
                        const std::function<void(settings::Config&)>& adjust) {
  name = server_name;
  tmp_ = std::make_unique<base::testing::TempDir>("vandrelle-" + prefix + "-" + name + "-");
  dir = tmp_->path();
  work = dir / "daemon";
  fs::create_directories(work / "config");
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "home");
  settings::Config config = settings::first_start_config("test-pass");
  port = free_port();
  tls_port = free_port();
  ASSERT_NE(port, 0);
  ASSERT_NE(tls_port, 0);
  config.port_http = port;
  config.port_https = tls_port;
  config.server_name = name;
  config.open_link_after_boot = false;
  config.drive_list = std::vector<std::string>{(dir / "drive").string()};
  config.instance_policy.allow_multi_vandrelle = true;
  if (adjust) adjust(config);
  ASSERT_TRUE(
      settings::save_config_file(work / "config" / "config.json", config, settings::ConfigLayout::kIndented));
}

// Each daemon gets its own HOME: it finds the user's browser profiles and caches through it, and
// two daemons must not read or write each other's.
void PeerDaemon::start(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> env = environment;
  env.emplace_back("HOME", (dir / "home").string());
  daemon = start_daemon(work, tag, 0, env);
  ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(60))) << read_text(daemon.output);
  ASSERT_TRUE(wait_answer(tls_base() + "/api/ver", std::chrono::seconds(60))) << read_text(daemon.output);
  token = login_token(port);
  ASSERT_FALSE(token.empty()) << read_text(daemon.output);
}

void PeerDaemon::stop() {
  if (daemon.pid > 0 && wait_exit(daemon.pid, std::chrono::seconds(0)) == -1) {
    ::kill(daemon.pid, SIGKILL);
    ::waitpid(daemon.pid, nullptr, 0);
  }
  daemon.pid = -1;
}

HttpResponse PeerDaemon::call(const std::string& method, const std::string& route, const std::string& body,
                              std::vector<std::string> headers) const {
  bool typed = false;
  for (const auto& h : headers) {
    if (h.size() >= 13 && ::strncasecmp(h.c_str(), "content-type:", 13) == 0) typed = true;
  }
  if (!typed) headers.push_back("Content-Type: application/json");
  headers.push_back("Authorization: " + token);
  return fetch(base() + route, method, body, headers, call_timeout_seconds);
}

HttpResponse PeerDaemon::log_in_to(const PeerDaemon& other, int protocol, const std::string& as) const {
  return call("POST", "/api/login_remote",
              R"({"remote_servers":[{"name":")" + (as.empty() ? other.name : as) + R"(","base_url":")" +
                  other.tls_base() + R"(","protocol":)" + std::to_string(protocol) +
                  R"(,"username":"root","password":"test-pass"}]})");
}

HttpResponse PeerDaemon::mount_from(const PeerDaemon& other, bool monitor,
                                    std::optional<bool> auto_mount) const {
  std::string entry = R"({"name":")" + other.name + R"(","monitor":)" + (monitor ? "true" : "false");
  if (auto_mount) entry += std::string(R"(,"auto_mount":)") + (*auto_mount ? "true" : "false");
  entry += "}";
  return call(
      "POST", "/api/mount",
      R"({"server_names":[)" + entry + R"(],"call_back":{"protocol":1,"base_url":")" + base() + R"("}})");
}

}  // namespace vandrelle::testing
