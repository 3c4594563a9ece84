#include "core/daemon/native_helper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/hotkey/builtin_hotkeys.hpp"
#include "core/daemon/env_switch.hpp"
#include "core/daemon/native_log.hpp"
#include "core/settings/work_paths.hpp"

extern char** environ;

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string text_or_empty(const char* value) { return value && base::is_valid_utf8(value) ? value : ""; }

std::string exe_parent_text() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::string current_dir_text() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

std::optional<std::string> set_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Adds the execute bits through a descriptor that refuses links, and only to the user's own file:
// root never changes the mode of a file that someone else placed there.
std::expected<void, StepError> make_executable(const fs::path& helper,
                                               const std::optional<platform::RealUser>& user) {
  struct stat st;
  if (::stat(helper.c_str(), &st) != 0)
    return step_failure(StepFailure::file_system, platform::errno_text(errno));
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return {};
  base::UniqueFd fd(::open(helper.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return step_failure(StepFailure::file_system, platform::errno_text(errno));
  if (::fstat(fd.get(), &st) != 0) return step_failure(StepFailure::file_system, platform::errno_text(errno));
  const uid_t owner = user ? user->uid : ::geteuid();
  if (!S_ISREG(st.st_mode) || st.st_uid != owner)
    return step_failure(StepFailure::refused,
                        fmt::format("{} is not executable and does not belong to the user", helper.string()));
  if (::fchmod(fd.get(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) != 0)
    return step_failure(StepFailure::file_system, platform::errno_text(errno));
  return {};
}

}  // namespace

std::optional<fs::path> find_native_helper(const fs::path& folder) {
  for (const char* name : {"VandrelleNative", "VandrelleNative.AppImage"}) {
    if (regular_file(folder / name)) return folder / name;
  }
  return std::nullopt;
}

platform::Command native_helper_command(const fs::path& helper, const fs::path& work_dir,
                                        const std::optional<platform::RealUser>& user) {
  platform::Command command(helper.string());
  const fs::path settings = work_dir / settings::work_paths::kConfigPath;
  if (regular_file(settings)) command.args = {"--config", settings.string()};
  command.cwd = work_dir;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("VANDRELLE_")) command.remove(std::string(text.substr(0, text.find('='))));
  }
  if (!user) return command;
  command.identity = platform::Identity{platform::user_groups(user->name, user->gid), user->gid, user->uid};
  if (!user->name.empty()) {
    command.set("USER", user->name);
    command.set("LOGNAME", user->name);
  }
  if (user->home) {
    command.set("HOME", *user->home);
    if (!std::getenv("XAUTHORITY") && regular_file(fs::path(*user->home) / ".Xauthority"))
      command.set("XAUTHORITY", (fs::path(*user->home) / ".Xauthority").string());
  }
  for (const auto view : platform::kSessionVariableNames) {
    const std::string name(view);
    if (auto saved = set_value(std::string(platform::kRealEnvPrefix) + name)) {
      command.set(name, *saved);
    } else if (auto own = set_value(name)) {
      command.set(name, *own);
    }
  }
  const fs::path runtime = fs::path("/run/user") / std::to_string(user->uid);
  struct stat st;
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    command.set("XDG_RUNTIME_DIR", runtime.string());
    if (::stat((runtime / "bus").c_str(), &st) == 0)
      command.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string());
  }
  return command;
}

std::expected<void, StepError> launch_native_helper(const fs::path& helper, const fs::path& work_dir) {
  write_native_log_line(
      work_dir, fmt::format("launch_native_helper begin path={} current_dir={} launch_cwd={} exe_parent={}",
                            helper.string(), current_dir_text(),
                            text_or_empty(std::getenv("VANDRELLE_LAUNCH_CWD")), exe_parent_text()));
  std::optional<platform::RealUser> user;
  if (::geteuid() == 0) {
    user = platform::resolve_real_user();
    if (!user) return step_failure(StepFailure::no_user, "Unable to resolve real user");
    std::string restore;
    for (const auto view : platform::kSessionVariableNames) {
      const std::string name(view);
      if (!restore.empty()) restore += ", ";
      restore += fmt::format("{}:prefixed={},current={}", name,
                             set_value(std::string(platform::kRealEnvPrefix) + name).has_value(),
                             set_value(name).has_value());
    }
    write_native_log_line(
        work_dir, fmt::format("resolve_real_user uid={} gid={} name={} home={} env_restore=[{}]", user->uid,
                              user->gid, user->name, user->home.value_or(""), restore));
  }
  if (auto executable = make_executable(helper, user); !executable) return executable;
  auto child = platform::start_command(native_helper_command(helper, work_dir, user));
  if (!child) {
    write_native_log_line(work_dir,
                          fmt::format("launch_native_helper spawn failed error={}", child.error().message));
    return step_failure(StepFailure::start, std::move(child.error().message));
  }
  write_native_log_line(work_dir, fmt::format("launch_native_helper spawn success child_pid={}", child->pid));
  const pid_t pid = child->pid;
  try {
    std::thread([pid, work_dir] {
      const int status = platform::wait_child(pid);
      if (status < 0) {
        write_native_log_line(work_dir, fmt::format("launch_native_helper child wait failed error={}",
                                                    platform::errno_text(errno)));
      } else {
        write_native_log_line(
            work_dir, fmt::format("launch_native_helper child exited status=exit status: {}", status));
      }
    }).detach();
  } catch (...) {
    // The helper runs all the same; it is reaped when the daemon ends.
  }
  return {};
}

namespace {

struct HelperSearch {
  fs::path current;
  std::optional<fs::path> launch;
  std::string exe_parent;
  std::optional<fs::path> helper;
};

// The helper program beside the launch folder, the working folder or the executable.
HelperSearch search_native_helper() {
  HelperSearch found;
  found.current = current_dir_text();
  if (const char* env = std::getenv("VANDRELLE_LAUNCH_CWD"); env && base::is_valid_utf8(env)) {
    std::error_code ec;
    if (fs::is_directory(env, ec)) found.launch = fs::path(env);
  }
  found.exe_parent = exe_parent_text();
  if (found.launch) found.helper = find_native_helper(*found.launch);
  if (!found.helper) found.helper = find_native_helper(found.current);
  if (!found.helper && !found.exe_parent.empty()) found.helper = find_native_helper(found.exe_parent);
  return found;
}

}  // namespace

bool builtin_hotkeys_planned() {
  return !embedded_desktop_mode() && !std::getenv("VANDRELLE_BOOT_DAEMON") && !search_native_helper().helper;
}

void start_native_helper_step() {
  if (embedded_desktop_mode()) {
    base::log(base::LogLevel::info, "daemon",
              "Desktop mode detected, backend hotkey registration is managed by the desktop app.");
    return;
  }
  if (std::getenv("VANDRELLE_BOOT_DAEMON")) {
    base::log(base::LogLevel::info, "daemon", "Boot daemon mode detected, skip VandrelleNative launch.");
    return;
  }
  const HelperSearch search = search_native_helper();
  const fs::path& current = search.current;
  const std::optional<fs::path>& launch = search.launch;
  const std::string& exe_parent = search.exe_parent;
  const std::optional<fs::path>& helper = search.helper;
  const fs::path log_folder = helper ? helper->parent_path() : launch.value_or(current);
  write_native_log_line(
      log_folder, fmt::format("helper resolution current_dir={} launch_cwd={} exe_parent={} helper_path={}",
                              current.string(), launch ? launch->string() : "", exe_parent,
                              helper ? helper->string() : ""));
  if (!helper) {
    write_native_log_line(
        current,
        "helper resolution fell back to built-in hotkeys because no VandrelleNative binary was found");
    com::hotkey::start_builtin_hotkeys();
    return;
  }
  com::hotkey::disable_builtin_hotkeys();
  const fs::path work_dir = helper->has_parent_path() ? helper->parent_path() : current;
  if (auto launched = launch_native_helper(*helper, work_dir); launched) {
    base::log(base::LogLevel::info, "daemon", "VandrelleNative launched successfully: " + helper->string());
  } else {
    base::log(base::LogLevel::info, "daemon",
              "Failed to launch VandrelleNative: " + launched.error().message);
  }
}

}  // namespace vandrelle::daemon
