#include "core/daemon/elevation.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/daemon/relaunch.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

platform::Command shell_command(const std::string& runner, std::vector<std::string> runner_args,
                                const char* line, const Args& env, const std::string& program,
                                const Args& args, const fs::path& cwd) {
  platform::Command command(runner, std::move(runner_args));
  command.args.insert(command.args.end(), {"/bin/sh", "-c", line, "sh", cwd.string()});
  command.args.insert(command.args.end(), env.begin(), env.end());
  command.args.push_back(program);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  return command;
}

std::string sudo_program() {
  struct stat st;
  return ::stat("/usr/bin/sudo", &st) == 0 && S_ISREG(st.st_mode) ? "/usr/bin/sudo" : "sudo";
}

}  // namespace

fs::path launch_cwd() {
  std::error_code ec;
  if (const auto env = env_text("VANDRELLE_LAUNCH_CWD"); env && fs::is_directory(*env, ec)) return *env;
  if (fs::path cwd = fs::current_path(ec); !ec) return cwd;
  return "/";
}

std::vector<std::string> elevation_environment(uid_t uid, gid_t gid, const fs::path& cwd) {
  std::vector<std::string> out{"VANDRELLE_REAL_UID=" + std::to_string(uid),
                               "VANDRELLE_REAL_GID=" + std::to_string(gid)};
  if (const auto user = env_text("USER")) out.push_back("VANDRELLE_REAL_USER=" + *user);
  if (const auto home = env_text("HOME")) out.push_back("VANDRELLE_REAL_HOME=" + *home);
  if (const auto shell = env_text("SHELL")) out.push_back("VANDRELLE_REAL_SHELL=" + *shell);
  out.push_back("VANDRELLE_ELEVATED=1");
  out.push_back("VANDRELLE_LAUNCH_CWD=" + cwd.string());
  for (const auto name : platform::kSessionVariableNames) {
    const std::string variable(name);
    if (const auto value = platform::os_str_to_string(variable.c_str())) {
      out.push_back(std::string(platform::kRealEnvPrefix) + variable + "=" + *value);
      out.push_back(variable + "=" + *value);
    }
  }
  return out;
}

bool sudo_env_launch(const Args& env, const std::string& program, const Args& args, const fs::path& cwd) {
  platform::Command command("sudo", {"env"});
  command.args.insert(command.args.end(), env.begin(), env.end());
  command.args.push_back(program);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  return platform::spawn_detached(command).has_value();
}

bool sudo_shell_launch(const Args& env, const std::string& program, const Args& args, const fs::path& cwd,
                       bool non_interactive) {
  std::vector<std::string> runner_args;
  if (non_interactive) runner_args.push_back("-n");
  return platform::spawn_detached(
             shell_command(sudo_program(), runner_args, kDetachedBackgroundLine, env, program, args, cwd))
      .has_value();
}

bool sudo_terminal_launch(const Args& env, const std::string& program, const Args& args,
                          const fs::path& cwd) {
  auto child =
      platform::start_command(shell_command("sudo", {}, kDetachedBackgroundLine, env, program, args, cwd));
  return child && platform::wait_child(child->pid) == 0;
}

bool pkexec_shell_launch(const Args& env, const std::string& program, const Args& args, const fs::path& cwd) {
  auto child =
      platform::start_command(shell_command("pkexec", {}, kPlainBackgroundLine, env, program, args, cwd));
  return child && platform::wait_child(child->pid) == 0;
}

bool spawn_program_instance(const Args& args, const Args& environment) {
  const auto program = program_executable_path();
  if (!program) {
    base::log(base::LogLevel::error, "daemon", program.error().message);
    return false;
  }
  const fs::path cwd = launch_cwd();
  if (::geteuid() == 0) {
    platform::Command command(program->string(), args);
    command.cwd = cwd;
    for (const std::string& entry : environment) {
      const std::size_t equals = entry.find('=');
      if (equals != std::string::npos) command.set(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return platform::spawn_detached(command).has_value();
  }
  auto env = elevation_environment(::getuid(), ::getgid(), cwd);
  // On env's command line after the elevation's own: sudo and pkexec pass no other variable.
  env.insert(env.end(), environment.begin(), environment.end());
  if (::isatty(0)) {
    if (sudo_shell_launch(env, program->string(), args, cwd, false)) return true;
    return pkexec_shell_launch(env, program->string(), args, cwd);
  }
  if (pkexec_shell_launch(env, program->string(), args, cwd)) return true;
  return sudo_shell_launch(env, program->string(), args, cwd, false);
}

std::optional<DaemonStop> elevate_daemon_if_needed() {
  if (::geteuid() == 0) return std::nullopt;
  if (std::getenv("VANDRELLE_ELEVATED")) {
    base::log(base::LogLevel::error, "daemon", "Failed to acquire administrator privileges.");
    return DaemonStop::quietly(1);
  }
  const auto program = program_executable_path();
  if (!program) {
    base::log(base::LogLevel::error, "daemon", program.error().message);
    return DaemonStop::quietly(1);
  }
  const fs::path cwd = launch_cwd();
  const auto env = elevation_environment(::getuid(), ::getgid(), cwd);
  const auto args = process_arguments_after_program();
  // On a terminal sudo asks there; without one a desktop dialog is the only way to ask. This process
  // stays until sudo has asked and started the elevated copy in the background: ending at once would
  // hand the terminal back to the shell while sudo still reads the password from it.
  const bool started = ::isatty(0) ? (sudo_terminal_launch(env, program->string(), args, cwd) ||
                                      pkexec_shell_launch(env, program->string(), args, cwd))
                                   : (pkexec_shell_launch(env, program->string(), args, cwd) ||
                                      sudo_terminal_launch(env, program->string(), args, cwd));
  if (started) return DaemonStop::quietly(0);
  base::log(base::LogLevel::error, "daemon", "Failed to launch with administrator privileges.");
  return DaemonStop::quietly(1);
}

void install_panic_handler() {
  std::set_terminate([] {
    std::string description = "terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        description = std::string(e.what()) + " (uncaught " + typeid(e).name() + ")";
      } catch (...) {
        description = "uncaught exception of unknown type";
      }
    }
    std::fprintf(stderr, "Application panic: %s\n", description.c_str());
    std::fflush(stderr);
    std::abort();
  });
}

}  // namespace vandrelle::daemon
