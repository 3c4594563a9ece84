#include "core/daemon/relaunch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/http/text_codec.hpp"
#include "core/platform/command.hpp"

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
  for (const auto& arg : args) suffix += " " + shell_single_quote(http::utf8_lossy(arg));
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
  if (auto started = platform::start_detached(std::move(command)); !started)
    return step_failure(StepFailure::start,
                        std::string("Failed to start restart script: ") + std::strerror(started.error()));
  // Called from a serving daemon: flush by hand and end at once rather than run static
  // destructors under the other threads.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vandrelle::daemon
