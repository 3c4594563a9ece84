// A daemon that the desktop program started ends with that program, however the program ended: its
// Exit asks the daemon to stop, but a crash or a SIGKILL asks nothing, and a daemon left behind
// would be taken for one that somebody else runs (its next start would leave it running for good).
//
// The program names itself to the daemon it starts in kOwnerProcessVariable, as "<pid> <start
// ticks>": a number and its start time name one process for good, so a number given to another
// process later never keeps a daemon alive. The daemon watches that process through a process
// descriptor and ends the moment it is gone. This works however the daemon was started (as a
// child of a root program, or through sudo or pkexec, whose children are not ours), and a
// relaunch in place keeps both the variable and the owner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace vandrelle::daemon {

inline constexpr const char* kOwnerProcessVariable = "VANDRELLE_OWNER_PROCESS";

// "<pid> <start ticks>" of this process; none when /proc cannot tell its start time.
std::optional<std::string> own_process_name();

// A process descriptor that turns readable once the process named `name` ("<pid> <start ticks>")
// has ended (ended and not yet reaped counts as ended: it holds nothing any more). None when `name`
// is garbled or names no process that still runs with that start time.
std::optional<base::UniqueFd> open_named_process(std::string_view name);

enum class OwnerWatch { none, watching, gone };

// Reads kOwnerProcessVariable and removes it from the environment, so that no program this daemon
// starts (the update script and the daemon it restarts, above all) ends with the desktop program:
// `none` without it (a daemon started by hand or by a service), `gone` when the owner has ended
// already (or the value names no process: an owner cannot be checked, so the daemon does not serve
// on without one), else `watching`: from now on a detached thread writes one line and ends this
// process with status 0 as soon as the owner has ended. Call once, at start.
OwnerWatch watch_owner_process();

// The value watch_owner_process took while it watches, for the relaunch in place to hand on to the
// new image (which watches the same owner); none otherwise.
std::optional<std::string> watched_owner();

}  // namespace vandrelle::daemon
