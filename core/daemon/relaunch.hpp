// Replacing the running daemon by a fresh instance of itself (after a port change, or when the
// page asks for a restart).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/daemon/step_error.hpp"
#include "core/platform/shell_quote.hpp"

namespace vandrelle::daemon {

// The quoting moved below the daemon so the update feature shares it.
using platform::shell_single_quote;

// The program file to start: APPIMAGE when it names a regular file, else the running executable.
std::expected<std::filesystem::path, StepError> program_executable_path();

// The process's own arguments after the program name, as given at start.
void remember_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments_after_program();

// Replaces this process in place by a fresh start of the program with the same arguments, in the
// launch folder (also set in VANDRELLE_LAUNCH_CWD). The process keeps its number and its parent,
// so whoever started the daemon (the desktop program, a terminal, a service manager) still owns it,
// waits for it and ends it; a detached copy would leave its parent and run on unseen. Every
// descriptor closes at the replacement: the listening ports, the instance lock and the index files
// are free when the new start needs them. Returns only when the replacement failed.
std::expected<void, StepError> relaunch_self();

}  // namespace vandrelle::daemon
