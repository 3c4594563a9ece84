#include "core/daemon/prestart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "core/daemon/default_files.hpp"
#include "core/daemon/elevation.hpp"
#include "core/daemon/native_log.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/program_version.hpp"
#include "core/platform/daemon_environment.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string errno_text(int err) {
  const char* name = strerrorname_np(err);
  return fmt::format("{}: {}", name ? name : "E?", std::strerror(err));
}

// Lists /proc/<pid>/fd links looking for "socket:[inode]". Access denied counts as held by
// another daemon (that process belongs to someone we cannot inspect).
bool lock_holder_exists(const std::string& inode) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  const std::string wanted = "socket:[" + inode + "]";
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) {
      if (errno == EACCES) {
        found = true;
        break;
      }
      continue;
    }
    while (dirent* fd_entry = ::readdir(fds)) {
      char target[256];
      const std::string link = fd_dir + "/" + fd_entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

DaemonStop already_running() {
  base::log(base::LogLevel::info, "daemon",
            "Vandrelle daemon is already running. Multi-instance is disabled.");
  return DaemonStop::quietly(0);
}

// The bound descriptor is the lock; it is never closed, so the lock lasts as long as the process.
int held_lock_fd = -1;

// None when the daemon may go on (the lock is held, or could not be used at all).
std::optional<DaemonStop> take_instance_lock() {
  int& held_fd = held_lock_fd;
  LockAttempt attempt = try_bind_instance_lock(kInstanceLockName);
  if (auto* failed = std::get_if<LockFailed>(&attempt)) {
    base::log(base::LogLevel::error, "daemon",
              "Failed to initialize Vandrelle daemon instance lock: " + failed->error);
    return std::nullopt;
  }
  if (auto* held = std::get_if<LockHeld>(&attempt)) {
    held_fd = held->fd;
    return std::nullopt;
  }
  std::ifstream table("/proc/net/unix");
  std::stringstream text;
  text << table.rdbuf();
  const auto inode = table ? find_lock_socket_inode(text.str(), kInstanceLockName) : std::nullopt;
  if (inode && lock_holder_exists(*inode)) return already_running();
  base::log(base::LogLevel::warning, "daemon",
            "Vandrelle daemon instance lock is busy but no holder process was found; continuing.");
  attempt = try_bind_instance_lock(kInstanceLockName);
  if (auto* held = std::get_if<LockHeld>(&attempt)) {
    held_fd = held->fd;
  } else if (std::holds_alternative<LockBusy>(attempt)) {
    return already_running();
  } else {
    base::log(base::LogLevel::error, "daemon",
              "Failed to retry Vandrelle daemon instance lock: " + std::get<LockFailed>(attempt).error);
  }
  return std::nullopt;
}

}  // namespace

void wipe_saved_system_password(const fs::path& config_path) {
  auto text = base::read_file(config_path);
  if (!text) return;
  auto config = settings::read_config(*text);
  if (!config || config->saved_system_password.empty()) return;
  config->saved_system_password.clear();
  if (auto saved = settings::save_config_file(config_path, *config, settings::ConfigLayout::kIndented);
      !saved) {
    base::log(base::LogLevel::error, "daemon",
              fmt::format("Failed to remove the saved system password from {}: {}", config_path.string(),
                          saved.error().to_string()));
    return;
  }
  base::log(base::LogLevel::notice, "daemon",
            fmt::format("Removed the saved system password from {}: the system password is no longer stored.",
                        config_path.string()));
}

std::optional<fs::path> restore_launch_cwd() {
  if (const char* env = std::getenv("VANDRELLE_LAUNCH_CWD"); env && is_folder(env)) return fs::path(env);
  if (const char* image = std::getenv("APPIMAGE")) {
    std::error_code ec;
    if (fs::is_regular_file(image, ec) && is_folder(fs::path(image).parent_path()))
      return fs::path(image).parent_path();
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && is_folder(exe.parent_path())) return exe.parent_path();
  const fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return std::nullopt;
}

LockAttempt try_bind_instance_lock(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return LockFailed{errno_text(ENAMETOOLONG)};
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return LockFailed{errno_text(errno)};
  // Abstract namespace: a leading NUL byte, no file on disk, released by the kernel at exit.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return LockHeld{fd.release()};
  const int err = errno;
  fd.reset();
  if (err == EADDRINUSE) return LockBusy{};
  return LockFailed{errno_text(err)};
}

std::optional<std::string> find_lock_socket_inode(std::string_view proc_net_unix, std::string_view name) {
  const std::string wanted = fmt::format("@{}", name);
  std::istringstream lines{std::string(proc_net_unix)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string field; fields >> field;) parts.push_back(field);
    if (parts.size() > 7 && parts[7] == wanted) return parts[6];
  }
  return std::nullopt;
}

std::string rlimit_value_text(std::uint64_t value) {
  return value == static_cast<std::uint64_t>(RLIM_INFINITY) ? "unlimited" : std::to_string(value);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    native_log(fmt::format("Failed to read RLIMIT_NOFILE: {}", std::strerror(errno)));
    return;
  }
  std::optional<std::uint64_t> previous_target;
  std::string last_error;
  for (const std::uint64_t candidate : {65536u, 32768u, 16384u, 8192u, 4096u}) {
    const std::uint64_t target =
        limit.rlim_max == RLIM_INFINITY ? candidate : std::min<std::uint64_t>(candidate, limit.rlim_max);
    if (target <= limit.rlim_cur) return;
    if (previous_target == target) continue;
    previous_target = target;
    rlimit raised{static_cast<rlim_t>(target), limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      native_log(fmt::format("Raised RLIMIT_NOFILE from {} to {} (hard {})",
                             rlimit_value_text(limit.rlim_cur), rlimit_value_text(target),
                             rlimit_value_text(limit.rlim_max)));
      return;
    }
    last_error = std::strerror(errno);
  }
  native_log(fmt::format("Failed to raise RLIMIT_NOFILE from {} (hard {}): {}",
                         rlimit_value_text(limit.rlim_cur), rlimit_value_text(limit.rlim_max), last_error));
}

std::expected<std::string, DaemonStop> prepare_daemon_environment() {
  // Still one thread here: the environment may be written.
  platform::keep_toolkit_off_accessibility_bus();
  ::setenv("VANDRELLE_EMBEDDED_DESKTOP", "1", 1);
  ::setenv("VANDRELLE_PACKAGE_FLAVOR", "desktop", 1);
  if (const auto folder = restore_launch_cwd()) {
    std::error_code ec;
    fs::current_path(*folder, ec);
    if (ec) {
      base::log(base::LogLevel::warning, "daemon",
                fmt::format("Warning: failed to switch working directory to VANDRELLE_LAUNCH_CWD ({}): {}",
                            folder->string(), ec.message()));
    }
    ::setenv("VANDRELLE_LAUNCH_CWD", folder->c_str(), 1);
  }
  // A daemon that the desktop program started ends with it (also when it was killed).
  if (watch_owner_process() == OwnerWatch::gone) return std::unexpected(DaemonStop::quietly(0));
  // The daemon always runs as root: a plain user's start asks for the rights once (sudo on a
  // terminal, else pkexec) and hands over to the elevated copy.
  if (auto stop = elevate_daemon_if_needed()) return std::unexpected(std::move(*stop));
  // Before the settings are first loaded: the process-wide copy must not bring the password back.
  wipe_saved_system_password(settings::work_paths::kConfigPath);
  // The lock comes first: the instance policy lives in the settings, so they are read from the
  // file when it exists; a first start has no settings and no other daemon to protect.
  const bool settings_exist = fs::exists(settings::work_paths::kConfigPath);
  const bool allow_multi = settings_exist && settings::config_lazy() &&
                           settings::config_lazy()->instance_policy.allow_multi_vandrelle;
  if (!allow_multi) {
    if (auto stop = take_instance_lock()) return std::unexpected(std::move(*stop));
  }
  if (auto installed = install_default_files(); !installed)
    return std::unexpected(DaemonStop::failed(installed.error().message));
  raise_open_file_limit();
  const auto& config = settings::config_lazy();
  if (!config) {
    base::log(base::LogLevel::error, "daemon",
              "Failed to load config/config.json: " + config.error().to_string());
    return std::unexpected(DaemonStop::quietly(1));
  }
  install_panic_handler();
  base::log(base::LogLevel::info, "daemon", "Server name: " + config->server_name);
  base::log(base::LogLevel::info, "daemon", "Vandrelle desktop search, by the Vandrelle developers");
  base::log(base::LogLevel::info, "daemon", "Web site: see README.md of the installation");
  base::log(base::LogLevel::info, "daemon", "Source code: see README.md of the installation");
  base::log(base::LogLevel::info, "daemon", fmt::format("Current version: {}", kProgramVersion));
  // An empty password matches nothing, so the daemon would answer every login with 401 and never
  // say why.
  if (config->password.empty()) {
    base::log(base::LogLevel::warning, "daemon",
              fmt::format("The account \"{}\" has no password, so nobody can log in. To set one, stop the "
                          "daemon, write a password of at least 8 characters as the \"password\" member of "
                          "{} and start the daemon again (the file keeps only its hash from the next save "
                          "of the settings on).",
                          config->username, fs::absolute(settings::work_paths::kConfigPath).string()));
  }
  return fmt::format("http://127.0.0.1:{}", config->port_http);
}

}  // namespace vandrelle::daemon
