// How one instance of the program starts another with administrator rights: sudo asking on the
// terminal, or pkexec asking in a desktop dialog. The started instance receives the identity and
// the desktop session of the user who started it. No password is ever stored or passed on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/daemon/daemon_stop.hpp"

namespace vandrelle::daemon {

// "cd "$1" || exit 1", "shift", then the program in the background (pkexec; with nohup for sudo).
inline constexpr const char* kPlainBackgroundLine =
    "cd \"$1\" || exit 1\nshift\n/usr/bin/env \"$@\" </dev/null >/dev/null 2>&1 &";
inline constexpr const char* kDetachedBackgroundLine =
    "cd \"$1\" || exit 1\nshift\n/usr/bin/nohup /usr/bin/env \"$@\" </dev/null >/dev/null 2>&1 &";

// VANDRELLE_LAUNCH_CWD when it names a folder, else the current folder, else "/".
std::filesystem::path launch_cwd();

// The "NAME=value" list put on env's command line: the real ids, names and home, the elevation mark,
// the launch folder, and each session variable that is set twice (saved copy, then its own name).
std::vector<std::string> elevation_environment(uid_t uid, gid_t gid, const std::filesystem::path& cwd);

using Args = std::vector<std::string>;
// "sudo env <env> <program> <args>" with the terminal inherited; true when sudo was started.
bool sudo_env_launch(const Args& env, const std::string& program, const Args& args,
                     const std::filesystem::path& cwd);
// sudo running the detached background line; true when sudo was started.
bool sudo_shell_launch(const Args& env, const std::string& program, const Args& args,
                       const std::filesystem::path& cwd, bool non_interactive);
// sudo (through PATH) asking on the terminal and running the detached background line; waits for
// sudo and is true when it ended with status 0.
bool sudo_terminal_launch(const Args& env, const std::string& program, const Args& args,
                          const std::filesystem::path& cwd);
// pkexec running the plain background line; true when it ended with status 0.
bool pkexec_shell_launch(const Args& env, const std::string& program, const Args& args,
                         const std::filesystem::path& cwd);

// Starts a new instance of this program with `args`, with administrator rights when this process
// has none. `environment` ("NAME=value" texts) is set in the new instance only, also through sudo
// or pkexec. True when it was started.
bool spawn_program_instance(const Args& args, const Args& environment = {});

// The pre-start's privilege step: none when this process runs as root and goes on; otherwise the
// elevated copy has been started (status 0) or could not be (status 1, lines said already).
std::optional<DaemonStop> elevate_daemon_if_needed();

// From now on an internal failure that ends the process is reported as "Application panic: {}".
void install_panic_handler();

}  // namespace vandrelle::daemon
