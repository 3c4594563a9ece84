// Who the person at the desktop is when the daemon runs as root behind sudo or pkexec, and how the
// files that root creates for them are handed over.
//
// Everything here reads the environment and the user database afresh on every call and never
// changes the process environment, so any thread may call it at any time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/os_error.hpp"

namespace vandrelle::platform {

struct RealUser {
  std::string name;  // may be empty when no name could be found
  std::optional<std::string> home;
  std::optional<std::string> shell;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool operator==(const RealUser&) const = default;
};

// The desktop-session variables a program started for the user receives, in order.
inline constexpr std::array<std::string_view, 47> kSessionVariableNames = {"DISPLAY",
                                                                           "WAYLAND_DISPLAY",
                                                                           "XAUTHORITY",
                                                                           "XDG_RUNTIME_DIR",
                                                                           "DBUS_SESSION_BUS_ADDRESS",
                                                                           "XDG_SESSION_TYPE",
                                                                           "XDG_CURRENT_DESKTOP",
                                                                           "XDG_SESSION_DESKTOP",
                                                                           "DESKTOP_SESSION",
                                                                           "KDE_FULL_SESSION",
                                                                           "KDE_SESSION_VERSION",
                                                                           "QT_QPA_PLATFORM",
                                                                           "QT_QPA_PLATFORMTHEME",
                                                                           "GDK_BACKEND",
                                                                           "GTK_MODULES",
                                                                           "GTK_IM_MODULE",
                                                                           "QT_IM_MODULE",
                                                                           "XMODIFIERS",
                                                                           "XDG_MENU_PREFIX",
                                                                           "SESSION_MANAGER",
                                                                           "GNOME_DESKTOP_SESSION_ID",
                                                                           "GNOME_KEYRING_CONTROL",
                                                                           "GNOME_KEYRING_PID",
                                                                           "KDE_SESSION_UID",
                                                                           "DESKTOP_STARTUP_ID",
                                                                           "XDG_ACTIVATION_TOKEN",
                                                                           "XDG_CONFIG_HOME",
                                                                           "XDG_CACHE_HOME",
                                                                           "XDG_DATA_HOME",
                                                                           "XDG_STATE_HOME",
                                                                           "XDG_DATA_DIRS",
                                                                           "PATH",
                                                                           "LANG",
                                                                           "LC_ALL",
                                                                           "LC_CTYPE",
                                                                           "LC_COLLATE",
                                                                           "LC_MESSAGES",
                                                                           "LC_MONETARY",
                                                                           "LC_NUMERIC",
                                                                           "LC_TIME",
                                                                           "LC_PAPER",
                                                                           "LC_NAME",
                                                                           "LC_ADDRESS",
                                                                           "LC_TELEPHONE",
                                                                           "LC_MEASUREMENT",
                                                                           "LC_IDENTIFICATION",
                                                                           "SSH_AUTH_SOCK"};

// The prefix under which the elevation passes the user's own session variables to the root process.
inline constexpr std::string_view kRealEnvPrefix = "VANDRELLE_REAL_ENV_";

// "EPERM: Operation not permitted".
std::string errno_text(int err);

// The variable as an unsigned 32-bit decimal: digits, optionally after one "+"; nothing else.
std::optional<std::uint32_t> read_env_u32(const char* name);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The value of a variable when it is set and not empty; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> os_str_to_string(const char* name);

std::optional<RealUser> lookup_user_by_uid(std::uint32_t uid);
std::optional<RealUser> lookup_user_by_name(std::string_view name);

// The login user: the elevation's VANDRELLE_REAL_* record (only when it agrees with SUDO_UID or
// PKEXEC_UID where those are set, and with the user database), else sudo's SUDO_UID/SUDO_GID, else
// pkexec's PKEXEC_UID, else the account named by SUDO_USER, LOGNAME or USER, else (not root) the
// process's own account.
std::optional<RealUser> resolve_real_user();

// The user a path that the daemon creates should belong to: the resolved real user (not root),
// else the owner of the nearest existing level of the path that root does not own.
std::optional<RealUser> real_user_for_path(const std::filesystem::path& path);

// Sets the owner of one path without following a final symbolic link. uid 0 is a no-op.
std::expected<void, OsError> chown_path(const std::filesystem::path& path, std::uint32_t uid,
                                        std::uint32_t gid);
// Hands every root-owned entry of the tree to (uid, gid); symbolic links are left alone.
std::expected<void, OsError> chown_root_owned_tree(const std::filesystem::path& path, std::uint32_t uid,
                                                   std::uint32_t gid);
// As root: gives one root-owned path (not a link) to real_user_for_path(path). Otherwise nothing.
std::expected<void, OsError> chown_to_real_user(const std::filesystem::path& path);
// Creates the folder with its parents; as root every level it created, and the folder itself,
// belong to the real user afterwards.
std::expected<void, OsError> create_dir_all_for_real_user(const std::filesystem::path& path);

// The entries of a PATH-like value: empty pieces and pieces inside an excluded folder (compared
// component by component) are skipped; the rest are slices of `value`, in order.
std::vector<std::string_view> search_path_entries(std::string_view value,
                                                  const std::vector<std::filesystem::path>& excluded);

// True when `path` is `root` or lies inside it, component by component.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vandrelle::platform
