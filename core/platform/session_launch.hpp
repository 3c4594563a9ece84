// Starting programs for the person at the desktop: their identity, their session environment, and
// none of the daemon's own variables or bundle paths. A started application lives in a transient
// unit of the user's service manager when one runs, else it is started directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/command.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::platform {

inline constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Where the session lookups look; the defaults are the system's.
struct SessionPlaces {
  std::filesystem::path runtime_root = "/run/user";
  std::string search_path = std::string(kDefaultSearchPath);  // where "systemctl" is found
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  // The user's service manager may hang (a stuck session bus); its answer is waited for this long.
  std::chrono::milliseconds systemctl_limit{3000};
};

// Sets the user's desktop session on the command: the service manager's environment, minus the
// privileged and package variables, the account's names, the elevation's saved session copies,
// and the runtime folder and session bus. Never fails.
void load_user_session_environment(Command& command, const RealUser& user, const SessionPlaces& places = {});

// The folders of the self-contained bundle the program runs from (APPDIR, a ".mount_" or
// "appimage_extracted_" ancestor of the executable), each with its canonical form.
std::vector<std::filesystem::path> bundle_roots();

// Prepares a child for the user: session, identity switch (as root), no VANDRELLE_ variables, no
// bundle variables, search paths without the bundle's folders.
void clean_child_environment(Command& command, const std::optional<RealUser>& user,
                             const SessionPlaces& places = {});

enum class LaunchMode : std::uint8_t {
  scope,    // a launcher that exits once it has started the application
  service,  // the application itself
};

// At most 48 bytes of the name, [A-Za-z0-9_.] kept and every other byte as "\xNN"; "external"
// when nothing is left.
std::string unit_name_part(std::string_view app_name);

// The systemd-run command that starts `command` in a transient unit "app-{name}-{suffix}.scope"
// or "app-{name}@{suffix}.service" of "app.slice".
Command unit_command(const Command& command, const std::optional<RealUser>& user, std::string_view app_name,
                     LaunchMode mode, std::uint64_t suffix, const SessionPlaces& places = {});

// Runs the command in a transient unit of the user's service manager when one runs, else directly
// (service mode without waiting; scope mode waits for the launcher).
std::expected<void, OsError> launch_in_user_scope(Command command, const std::optional<RealUser>& user,
                                                  std::string_view app_name, LaunchMode mode,
                                                  const SessionPlaces& places = {});

}  // namespace vandrelle::platform
