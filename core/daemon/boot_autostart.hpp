// Start at login: the daemon, as root, installs three things once, and no password is stored:
//   - a root-owned launcher script (0755, in a root-owned folder) that starts the program as root;
//   - a sudoers rule that lets exactly the login user run exactly that script without a password;
//   - the user's XDG autostart entry, which runs the script with "sudo -n" at every login.
// Turning it off removes all three.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/step_error.hpp"
#include "core/http/router.hpp"
#include "core/records/handler_replies.hpp"

namespace vandrelle::com::login {
class AccountStore;
}

namespace vandrelle::daemon {

// The system places the installation uses; tests of the texts name others.
struct BootPlaces {
  std::filesystem::path script_root = "/usr/local/libexec/vandrelle";  // then "{uid}/vandrelle_boot_start.sh"
  std::filesystem::path sudoers_dir = "/etc/sudoers.d";
  std::string visudo = "/usr/sbin/visudo";
};

struct BootLoginUser {
  std::string name;
  std::filesystem::path home;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct BootTarget {
  std::filesystem::path program;
  std::vector<std::string> args;
};

std::expected<BootLoginUser, StepError> resolve_boot_login_user();
// VANDRELLE_LAUNCH_CWD when it names a folder, else the current folder, else the executable's.
std::filesystem::path boot_work_dir();
// APPIMAGE, else the running executable (resolved), else "Vandrelle" in the work folder.
std::expected<BootTarget, StepError> boot_target(const std::filesystem::path& work_dir);
bool is_desktop_package();

// The file and every folder above it must be changeable by root only (not a link target the user
// can swap, no write bit for group or others, except a sticky folder); otherwise the reason.
std::optional<std::string> writable_by_others(const std::filesystem::path& program);

std::filesystem::path boot_script_path(const BootPlaces& places, std::uint32_t uid);
std::filesystem::path boot_sudoers_path(const BootPlaces& places, std::uint32_t uid);
std::filesystem::path autostart_entry_path(const std::filesystem::path& home);

// "'text'" with each ' written as '"'"'; "''" for the empty text.
std::string bash_single_quote(std::string_view text);
std::string boot_script_text(const std::filesystem::path& work_dir, const BootTarget& target, bool desktop,
                             const BootLoginUser& user);
std::string boot_sudoers_text(std::uint32_t uid, const std::filesystem::path& script);
std::string autostart_entry_text(const std::filesystem::path& script, const std::filesystem::path& work_dir);

std::expected<void, StepError> write_boot_autostart(const BootLoginUser& user, const BootTarget& target,
                                                    const std::filesystem::path& work_dir,
                                                    const BootPlaces& places = {});
std::expected<void, StepError> remove_boot_autostart(const BootPlaces& places = {});

records::BootAutostartStatus boot_autostart_status(bool enabled_in_config, const BootPlaces& places = {});

// GET /api/boot_autostart/status and POST /api/boot_autostart/apply.
http::Handler boot_autostart_status_handler(std::shared_ptr<com::login::AccountStore> accounts);
http::Handler boot_autostart_apply_handler(std::shared_ptr<com::login::AccountStore> accounts);

}  // namespace vandrelle::daemon
