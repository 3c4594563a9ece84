// Replacing the running daemon by a fresh instance of itself (after a port change, or when the
// page asks for a restart).
#pragma once

#include <chrono>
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
// with status 0. Returns only when the new instance cannot be started. The new instance is told
// which process it replaces (kReplacedProcessVariable) and waits for it to be gone.
std::expected<void, StepError> relaunch_self();

// "<pid> <start time>" of the instance that relaunched this one.
inline constexpr const char* kReplacedProcessVariable = "VANDRELLE_REPLACED_PROCESS";

// A process that is going away still holds the instance lock, its listening ports and its index
// files until the last of its threads has ended, which on a busy machine can take longer than the
// relaunch line's pause; the new instance would then find the lock taken and leave, or move to
// other ports. So it first waits, at most `limit`, for the instance named by
// kReplacedProcessVariable to have ended (then removes the variable). True when that process is gone
// (or none was named); false when it was still there at the limit.
bool wait_for_replaced_process(std::chrono::milliseconds limit);

}  // namespace vandrelle::daemon
