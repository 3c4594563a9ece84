#include "core/daemon/relaunch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/command.hpp"
#include "core/platform/process_start.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& process_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::string relaunch_line(const fs::path& launch_folder, const fs::path& program,
                          const std::vector<std::string>& args) {
  std::string suffix;
  for (const auto& arg : args) suffix.append(1, ' ').append(shell_single_quote(http::utf8_lossy(arg)));
  const std::string folder = shell_single_quote(launch_folder.string());
  return "sleep 1 && cd " + folder + " && VANDRELLE_LAUNCH_CWD=" + folder + " exec " +
         shell_single_quote(program.string()) + suffix;
}

std::expected<fs::path, StepError> program_executable_path() {
  std::error_code ec;
  if (const char* image = std::getenv("APPIMAGE"); image && fs::is_regular_file(image, ec))
    return fs::path(image);
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return step_failure(StepFailure::file_system, "Failed to locate executable: " + ec.message());
  return exe;
}

void remember_process_arguments(int argc, char** argv) { process_arguments().assign(argv + 1, argv + argc); }

const std::vector<std::string>& process_arguments_after_program() { return process_arguments(); }

std::expected<void, StepError> relaunch_self() {
  const auto program = program_executable_path();
  if (!program)
    return step_failure(program.error().cause,
                        "Failed to get current executable path: " + program.error().message);
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) return step_failure(StepFailure::file_system, "Failed to get current directory: " + ec.message());
  if (const char* env = std::getenv("VANDRELLE_LAUNCH_CWD"); env && fs::is_directory(env, ec)) folder = env;
  ::setenv("VANDRELLE_LAUNCH_CWD", folder.c_str(), 1);
  const std::string line = relaunch_line(folder, *program, process_arguments());

  const std::string nohup = fs::is_regular_file("/usr/bin/nohup", ec) ? "/usr/bin/nohup" : "nohup";
  // Nothing else may pass to the new instance: the listening sockets (opened without
  // close-on-exec) would otherwise stay open in the waiting shell, hold the port after this
  // process ends, swallow connections unanswered, and make the new instance move to other ports.
  platform::Command command(nohup, {"/bin/sh", "-c", line});
  command.cwd = folder;
  if (const auto started_at = platform::process_start_ticks(::getpid()))
    command.set(kReplacedProcessVariable, fmt::format("{} {}", ::getpid(), *started_at));
  if (auto started = platform::start_detached(std::move(command)); !started)
    return step_failure(StepFailure::start,
                        std::string("Failed to start restart script: ") + std::strerror(started.error()));
  // Called from a serving daemon: flush by hand and end at once rather than run static
  // destructors under the other threads.
  std::fflush(nullptr);
  std::_Exit(0);
}

bool wait_for_replaced_process(std::chrono::milliseconds limit) {
  const char* named = std::getenv(kReplacedProcessVariable);
  if (!named) return true;
  std::istringstream text{std::string(named)};
  ::unsetenv(kReplacedProcessVariable);
  long long pid = 0;
  std::uint64_t started_at = 0;
  if (!(text >> pid >> started_at) || pid <= 0) return true;
  // The descriptor follows that process even once its number is given to another one; the start
  // time, read after it is open, tells whether the number still names the instance we replace.
  const base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!process) return true;
  if (platform::process_start_ticks(static_cast<pid_t>(pid)) != started_at) return true;
  // Readable once every thread of the process has ended, and so closed what it held.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{process.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

}  // namespace vandrelle::daemon
