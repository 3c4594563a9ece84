// Everything the daemon does between its selection on the command line and its start sequence:
// environment marks, the launch folder, the single-instance lock, the default files and web
// assets, the open-file limit and the banner.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/daemon/daemon_stop.hpp"

namespace vandrelle::daemon {

// The abstract Unix socket name whose binding is the daemon's single-instance lock.
inline constexpr std::string_view kInstanceLockName = "com.quellmark.vandrelle.vandrelle";

// The launch folder: VANDRELLE_LAUNCH_CWD when it names a folder, else the folder of the AppImage
// (APPIMAGE), else the executable's folder, else the current folder. Changes nothing.
std::optional<std::filesystem::path> restore_launch_cwd();

struct LockHeld {
  int fd;  // kept open for the life of the process
};
struct LockBusy {};
struct LockFailed {
  std::string error;  // "EADDRNOTAVAIL: Cannot assign requested address"
};
using LockAttempt = std::variant<LockHeld, LockBusy, LockFailed>;

// Binds a close-on-exec stream socket to the abstract name; never listens.
LockAttempt try_bind_instance_lock(std::string_view name);

// The inode of the socket bound to "@name" in /proc/net/unix, read from the table's text.
std::optional<std::string> find_lock_socket_inode(std::string_view proc_net_unix, std::string_view name);

// "unlimited" for RLIM_INFINITY, else the decimal value.
std::string rlimit_value_text(std::uint64_t value);

// Raises the soft open-file limit towards 65536 (never the hard limit); reports through the
// native log.
void raise_open_file_limit();

// A sudo password that older versions kept in the settings is removed (one line on standard error);
// the program never stores it.
void wipe_saved_system_password(const std::filesystem::path& config_path);

// The whole pre-start; answers the daemon's local address "http://127.0.0.1:{port_http}", or a
// stop where the daemon must not go on (a daemon already running: status 0; unreadable settings:
// status 1; both with their lines said already). The single-instance lock is taken before any default file or
// web asset is written, so a second daemon never rewrites the files of the one that runs.
std::expected<std::string, DaemonStop> prepare_daemon_environment();

}  // namespace vandrelle::daemon
