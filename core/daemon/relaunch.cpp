#include "core/daemon/relaunch.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "core/daemon/owner_watch.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& process_arguments() {
  static std::vector<std::string> args;
  return args;
}

// Every descriptor above the standard streams closes at exec. The listeners are opened without
// close-on-exec, and a listener kept by the new image would hold its port, so that the new start
// finds the port taken and moves to others.
void close_on_exec_above_standard_streams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit of open files.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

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
  if (!base::is_valid_utf8(program->string()))
    return step_failure(StepFailure::file_system, "Invalid executable path");
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) return step_failure(StepFailure::file_system, "Failed to get current directory: " + ec.message());
  if (const char* env = std::getenv("VANDRELLE_LAUNCH_CWD"); env && fs::is_directory(env, ec)) folder = env;
  ::setenv("VANDRELLE_LAUNCH_CWD", folder.c_str(), 1);
  // The new image watches the same owner (the desktop program that started this daemon).
  if (const auto owner = watched_owner()) ::setenv(kOwnerProcessVariable, owner->c_str(), 1);
  if (::chdir(folder.c_str()) != 0)
    return step_failure(StepFailure::file_system,
                        "Failed to get current directory: " + std::string(std::strerror(errno)));

  std::vector<std::string> text{program->string()};
  text.insert(text.end(), process_arguments().begin(), process_arguments().end());
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Whatever the calling thread blocked would stay blocked in the new image.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  close_on_exec_above_standard_streams();
  std::fflush(nullptr);
  ::execv(argv[0], argv.data());
  const int err = errno;
  return step_failure(StepFailure::start,
                      std::string("Failed to restart the program: ") + std::strerror(err));
}

}  // namespace vandrelle::daemon
