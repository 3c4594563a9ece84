// Replacing the running daemon by a fresh instance of itself (after a port change, or when the
// page asks for a restart).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/step_error.hpp"
#include "core/platform/shell_quote.hpp"

namespace vandrelle::daemon {

// The quoting moved below the daemon so the update feature shares it.
using platform::shell_single_quote;

// "sleep 1 && cd {cwd} && VANDRELLE_LAUNCH_CWD={cwd} exec {program}{ args}", every value quoted.
std::string relaunch_line(const std::filesystem::path& launch_folder, const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// The program file to start: APPIMAGE when it names a regular file, else the running executable.
std::expected<std::filesystem::path, StepError> program_executable_path();

// The process's own arguments after the program name, as given at start.
void remember_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments_after_program();

// Starts a detached "nohup /bin/sh -c <relaunch line>" in the launch folder and ends this process
// with status 0. Returns only when the new instance cannot be started.
std::expected<void, StepError> relaunch_self();

}  // namespace vandrelle::daemon
