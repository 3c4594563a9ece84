#include "core/daemon/boot_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/login/account_store.hpp"
#include "core/com/login/login_routes.hpp"
#include "core/http/json_body.hpp"
#include "core/http/login_token.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/session_launch.hpp"
#include "core/records/system_records.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScriptName = "vandrelle_boot_start.sh";
constexpr std::string_view kEntryName = "com.quellmark.vandrelle.root.desktop";

bool regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Escapes a path for a desktop entry's Exec or Path value.
std::string entry_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A root-owned folder that only root may change; created 0755 when missing.
std::expected<void, StepError> ensure_root_folder(const fs::path& path) {
  struct stat parent;
  if (path.has_parent_path() && path.parent_path() != path &&
      ::lstat(path.parent_path().c_str(), &parent) != 0) {
    if (auto made = ensure_root_folder(path.parent_path()); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return step_failure(StepFailure::file_system,
                        fmt::format("{}: {}", path.string(), platform::errno_text(errno)));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return step_failure(StepFailure::file_system,
                        fmt::format("{}: {}", path.string(), platform::errno_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return step_failure(StepFailure::refused,
                        fmt::format("{} is not a folder that only root may change", path.string()));
  return {};
}

// Writes a new root-owned file beside `target` and renames it into place. `check`, when given,
// runs on the new file first and may refuse it.
std::expected<void, StepError> install_root_file(
    const fs::path& target, const fs::path& temp, std::string_view text, mode_t mode,
    const std::function<std::expected<void, StepError>(const fs::path&)>& check = {}) {
  ::unlink(temp.c_str());
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return step_failure(StepFailure::file_system,
                        fmt::format("{}: {}", temp.string(), platform::errno_text(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return step_failure(StepFailure::file_system,
                          fmt::format("{}: {}", temp.string(), platform::errno_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || fd.reset() != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return step_failure(StepFailure::file_system,
                        fmt::format("{}: {}", temp.string(), platform::errno_text(err)));
  }
  if (check) {
    if (auto ok = check(temp); !ok) {
      ::unlink(temp.c_str());
      return ok;
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return step_failure(StepFailure::file_system,
                        fmt::format("{}: {}", target.string(), platform::errno_text(err)));
  }
  return {};
}

// Runs a small shell program as the login user: what root writes into a user's home it writes
// with the user's own rights, so no link the user planted can point it elsewhere.
std::expected<void, StepError> run_as_login_user(const BootLoginUser& user, const std::string& program,
                                                 std::vector<std::string> args, std::string_view input) {
  platform::Command command("/bin/sh", {"-c", program, "sh"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_clear = true;
  command.set("PATH", std::string(platform::kDefaultSearchPath));
  command.set("HOME", user.home.string());
  command.cwd = "/";
  command.in = platform::Stdio::pipe;
  command.out = platform::Stdio::null;
  if (::geteuid() == 0 && user.uid != 0) {
    command.identity = platform::Identity{platform::user_groups(user.name, user.gid), user.gid, user.uid};
  }
  auto child = platform::start_command(command);
  if (!child) return step_failure(StepFailure::start, std::move(child.error().message));
  base::UniqueFd in(child->stdin_fd);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  in.reset();  // the end of the input: the child finishes
  const int status = platform::wait_child(child->pid);
  if (status != 0 || done != input.size())
    return step_failure(
        StepFailure::start,
        fmt::format("Writing in the home folder of {} failed (exit status: {})", user.name, status));
  return {};
}

std::expected<void, StepError> remove_root_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return step_failure(StepFailure::file_system,
                        fmt::format("{}: {}", path.string(), platform::errno_text(errno)));
  return {};
}

std::mutex& boot_autostart_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::expected<BootLoginUser, StepError> resolve_boot_login_user() {
  if (const auto user = platform::resolve_real_user()) {
    BootLoginUser login;
    login.name = user->name;
    login.uid = user->uid;
    login.gid = user->gid;
    if (user->home) {
      login.home = *user->home;
    } else if (const auto home = env_text("VANDRELLE_REAL_HOME")) {
      login.home = *home;
    } else if (const auto own = env_text("HOME")) {
      login.home = *own;
    } else {
      return step_failure(StepFailure::no_user, "Unable to resolve login user home path");
    }
    return login;
  }
  if (::geteuid() == 0) return step_failure(StepFailure::no_user, "Unable to resolve login user context");
  const auto home = env_text("HOME");
  if (!home) return step_failure(StepFailure::no_user, "HOME is unavailable");
  return BootLoginUser{env_text("USER").value_or(""), *home, ::getuid(), ::getgid()};
}

fs::path boot_work_dir() {
  if (const auto env = env_text("VANDRELLE_LAUNCH_CWD"); env && folder(*env)) return *env;
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) return cwd;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return ".";
}

bool is_desktop_package() {
  const auto flavor = env_text("VANDRELLE_PACKAGE_FLAVOR");
  if (!flavor || flavor->size() != 7) return false;
  return base::ascii_lower(*flavor) == "desktop";
}

std::expected<BootTarget, StepError> boot_target(const fs::path& work_dir) {
  BootTarget target;
  if (is_desktop_package()) target.args = {"--vandrelle-desktop-backend"};
  if (const char* image = std::getenv("APPIMAGE"); image && regular_file(image)) {
    target.program = image;
    return target;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return step_failure(StepFailure::file_system, "Failed to locate executable: " + ec.message());
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  if (regular_file(resolved)) {
    target.program = resolved;
    return target;
  }
  if (regular_file(work_dir / "Vandrelle")) {
    target.program = work_dir / "Vandrelle";
    return target;
  }
  return step_failure(StepFailure::file_system,
                      fmt::format("Unable to resolve Linux boot target in {}", work_dir.string()));
}

std::optional<std::string> writable_by_others(const fs::path& program) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(program, ec);
  if (ec) return fmt::format("{} cannot be examined: {}", program.string(), ec.message());
  std::vector<fs::path> levels;
  for (fs::path p = resolved;; p = p.parent_path()) {
    levels.push_back(p);
    if (p == p.parent_path()) break;
  }
  // From "/" down: a level may only be replaced by whoever may write the level above it. A folder
  // others may write is accepted only with the sticky bit, where they cannot move root's entries.
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    struct stat st;
    if (::lstat(it->c_str(), &st) != 0) return fmt::format("{} cannot be examined", it->string());
    if (st.st_uid != 0) return fmt::format("{} belongs to another user than root", it->string());
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool last = std::next(it) == levels.rend();
    if (others_write && (last || (st.st_mode & S_ISVTX) == 0))
      return fmt::format("{} is writable by users other than root", it->string());
  }
  return std::nullopt;
}

fs::path boot_script_path(const BootPlaces& places, std::uint32_t uid) {
  return places.script_root / std::to_string(uid) / kScriptName;
}

fs::path boot_sudoers_path(const BootPlaces& places, std::uint32_t uid) {
  // No "." in the name: sudo reads this file, and skips the temporary one beside it. Of several
  // matching rules sudo applies the last one read, and it reads the folder in name order: the name
  // sorts late so that a broader rule of the user's (asking for the password) does not cover it.
  return places.sudoers_dir / fmt::format("zz-vandrelle-boot-{}", uid);
}

fs::path autostart_entry_path(const fs::path& home) { return home / ".config" / "autostart" / kEntryName; }

std::string bash_single_quote(std::string_view text) {
  if (text.empty()) return "''";
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string boot_script_text(const fs::path& work_dir, const BootTarget& target, bool desktop,
                             const BootLoginUser& user) {
  std::string args;
  for (const auto& arg : target.args) {
    if (!args.empty()) args += ' ';
    args += bash_single_quote(arg);
  }
  std::string names;
  for (const auto name : platform::kSessionVariableNames) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  std::string text = "#!/bin/bash\nset -euo pipefail\n\n";
  text += fmt::format("WORK_DIR={}\n", bash_single_quote(work_dir.string()));
  text += fmt::format("TARGET_EXE={}\n", bash_single_quote(target.program.string()));
  text += fmt::format("TARGET_ARGS=({})\n", args);
  text += fmt::format("START_USER_UI={}\n", desktop ? 1 : 0);
  text += fmt::format("REAL_UID={}\nREAL_GID={}\n", user.uid, user.gid);
  text += fmt::format("REAL_USER={}\nREAL_HOME={}\n", bash_single_quote(user.name),
                      bash_single_quote(user.home.string()));
  text += fmt::format("SESSION_NAMES=({})\n", names);
  text += R"(SAFE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Runs as root through sudo, started by the login session of REAL_USER. Nothing the session
# passes is trusted: sudo has reset the environment, and the desktop session is read from the
# user's own service manager and runtime folder.
export PATH="$SAFE_PATH"
cd "$WORK_DIR" || exit 1
if [ ! -f "$TARGET_EXE" ]; then
  echo "Vandrelle binary not found: $TARGET_EXE" >&2
  exit 1
fi

declare -A SESSION=()
is_session_name() {
  local known
  for known in "${SESSION_NAMES[@]}"; do
    [ "$known" = "$1" ] && return 0
  done
  return 1
}
hydrate_desktop_env() {
  local runtime="/run/user/$REAL_UID" line name value socket
  if [ -d "$runtime" ]; then
    SESSION[XDG_RUNTIME_DIR]="$runtime"
    if [ -S "$runtime/bus" ]; then
      SESSION[DBUS_SESSION_BUS_ADDRESS]="unix:path=$runtime/bus"
    fi
    if command -v systemctl >/dev/null 2>&1; then
      while IFS= read -r line; do
        name="${line%%=*}"
        value="${line#*=}"
        [ "$name" = "$line" ] && continue
        [ -n "$value" ] || continue
        is_session_name "$name" || continue
        [ -n "${SESSION[$name]:-}" ] || SESSION[$name]="$value"
      done < <(timeout 3 setpriv --reuid="$REAL_UID" --regid="$REAL_GID" --init-groups \
                 env -i PATH="$SAFE_PATH" HOME="$REAL_HOME" XDG_RUNTIME_DIR="$runtime" \
                 DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" \
                 systemctl --user show-environment 2>/dev/null || true)
    fi
    if [ -z "${SESSION[WAYLAND_DISPLAY]:-}" ]; then
      for socket in "$runtime"/wayland-*; do
        if [ -S "$socket" ]; then
          SESSION[WAYLAND_DISPLAY]="${socket##*/}"
          break
        fi
      done
    fi
  fi
  if [ -z "${SESSION[DISPLAY]:-}" ] && [ -S /tmp/.X11-unix/X0 ]; then
    SESSION[DISPLAY]=":0"
  fi
  if [ -z "${SESSION[XAUTHORITY]:-}" ] && [ -f "$REAL_HOME/.Xauthority" ]; then
    SESSION[XAUTHORITY]="$REAL_HOME/.Xauthority"
  fi
  if [ -z "${SESSION[XDG_SESSION_TYPE]:-}" ]; then
    if [ -n "${SESSION[WAYLAND_DISPLAY]:-}" ]; then
      SESSION[XDG_SESSION_TYPE]="wayland"
    elif [ -n "${SESSION[DISPLAY]:-}" ]; then
      SESSION[XDG_SESSION_TYPE]="x11"
    fi
  fi
}
hydrate_desktop_env

# The root daemon receives the session only as the saved copies it hands to the programs it starts
# for the user; its own search path stays the system's.
ENV_ARGS=("VANDRELLE_REAL_UID=$REAL_UID" "VANDRELLE_REAL_GID=$REAL_GID" "VANDRELLE_REAL_USER=$REAL_USER"
          "VANDRELLE_REAL_HOME=$REAL_HOME" "VANDRELLE_LAUNCH_CWD=$WORK_DIR")
USER_ENV=("HOME=$REAL_HOME" "USER=$REAL_USER" "LOGNAME=$REAL_USER" "PATH=$SAFE_PATH" "VANDRELLE_LAUNCH_CWD=$WORK_DIR")
for name in "${SESSION_NAMES[@]}"; do
  value="${SESSION[$name]:-}"
  [ -n "$value" ] || continue
  ENV_ARGS+=("VANDRELLE_REAL_ENV_$name=$value")
  [ "$name" = "PATH" ] || USER_ENV+=("$name=$value")
done

setsid -f env "${ENV_ARGS[@]}" "$TARGET_EXE" "${TARGET_ARGS[@]}" </dev/null >/dev/null 2>&1
if [ "$START_USER_UI" = "1" ]; then
  setsid -f /bin/sh -c 'sleep 2; cd "$1" || exit 0; shift; exec "$@"' sh "$WORK_DIR" \
    setpriv --reuid="$REAL_UID" --regid="$REAL_GID" --init-groups env -i "${USER_ENV[@]}" "$TARGET_EXE" \
    </dev/null >/dev/null 2>&1
fi
)";
  return text;
}

std::string boot_sudoers_text(std::uint32_t uid, const fs::path& script) {
  // The user by number (no name to escape), the script with no arguments allowed ("").
  return fmt::format(
      "# Start at login of Vandrelle: user {} may run its launcher as root, nothing else.\n"
      "#{} ALL=(root) NOPASSWD: {} \"\"\n",
      uid, uid, script.string());
}

std::string autostart_entry_text(const fs::path& script, const fs::path& work_dir) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vandrelle Root Startup\n"
      "Comment=Start Vandrelle as root after login\nExec=/usr/bin/sudo -n \"{}\"\nPath={}\nTerminal=false\n"
      "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
      entry_escape(script.string()), entry_escape(work_dir.string()));
}

std::expected<void, StepError> write_boot_autostart(const BootLoginUser& user, const BootTarget& target,
                                                    const fs::path& work_dir, const BootPlaces& places) {
  if (auto reason = writable_by_others(target.program)) return step_failure(StepFailure::refused, *reason);
  const fs::path script = boot_script_path(places, user.uid);
  // The sudoers file is read by a line parser: a path with characters it treats specially is
  // refused rather than escaped.
  for (const char c : script.string()) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.'))
      return step_failure(StepFailure::refused, fmt::format("Unsupported character in {}", script.string()));
  }
  if (auto made = ensure_root_folder(places.script_root); !made) return made;
  if (auto made = ensure_root_folder(script.parent_path()); !made) return made;
  fs::path script_temp = script;
  script_temp += ".new";
  if (auto written = install_root_file(script, script_temp,
                                       boot_script_text(work_dir, target, is_desktop_package(), user), 0755);
      !written)
    return written;

  const fs::path rule = boot_sudoers_path(places, user.uid);
  fs::path rule_temp = rule;
  rule_temp += ".new";
  const auto visudo_check = [&places](const fs::path& file) -> std::expected<void, StepError> {
    platform::Command check(places.visudo, {"-c", "-q", "-f", file.string()});
    check.in = platform::Stdio::null;
    check.out = platform::Stdio::null;
    check.err = platform::Stdio::null;
    auto child = platform::start_command(check);
    if (!child)
      return step_failure(StepFailure::start, "visudo could not be started: " + child.error().message);
    if (const int status = platform::wait_child(child->pid); status != 0)
      return step_failure(StepFailure::refused,
                          fmt::format("visudo refused the sudoers rule (exit status: {})", status));
    return {};
  };
  if (auto written =
          install_root_file(rule, rule_temp, boot_sudoers_text(user.uid, script), 0440, visudo_check);
      !written)
    return written;

  const fs::path entry = autostart_entry_path(user.home);
  return run_as_login_user(user,
                           "umask 022 && mkdir -p \"$1\" && cat > \"$2.new\" && chmod 0644 \"$2.new\" && "
                           "mv -f \"$2.new\" \"$2\"",
                           {entry.parent_path().string(), entry.string()},
                           autostart_entry_text(script, work_dir));
}

std::expected<void, StepError> remove_boot_autostart(const BootPlaces& places) {
  const auto user = resolve_boot_login_user();
  if (!user) return std::unexpected(user.error());
  std::expected<void, StepError> first;
  const auto keep_first = [&first](std::expected<void, StepError> result) {
    if (first && !result) first = std::move(result);
  };
  keep_first(remove_root_file(boot_script_path(places, user->uid)));
  ::rmdir(boot_script_path(places, user->uid).parent_path().c_str());  // only when empty
  keep_first(remove_root_file(boot_sudoers_path(places, user->uid)));
  keep_first(run_as_login_user(*user, "rm -f \"$1\"", {autostart_entry_path(user->home).string()}, ""));
  return first;
}

records::BootAutostartStatus boot_autostart_status(bool enabled_in_config, const BootPlaces& places) {
  records::BootAutostartStatus status;
  status.enabled_in_config = enabled_in_config;
  status.run_as_root_now = ::geteuid() == 0;
  status.has_saved_system_password = false;  // never stored
  std::optional<std::string> problem;
  if (const auto user = resolve_boot_login_user(); !user) {
    problem = user.error().message;
  } else {
    status.supported = true;
    const bool script = regular_file(boot_script_path(places, user->uid));
    const bool rule = regular_file(boot_sudoers_path(places, user->uid));
    const bool entry = regular_file(autostart_entry_path(user->home));
    status.installed = status.active = script && rule && entry;
    if (!status.installed && (script || rule || entry)) {
      if (!script) {
        problem = "Linux boot script is missing";
      } else if (!rule) {
        problem = "Linux boot sudoers rule is missing";
      } else {
        problem = "Linux user autostart entry is missing";
      }
    }
  }
  if (enabled_in_config) status.last_error = problem;
  return status;
}

http::Handler boot_autostart_status_handler(std::shared_ptr<com::login::AccountStore> accounts) {
  return [accounts](http::RequestContext& context) {
    http::reply_json(context.reply, records::write_boot_autostart_status(boot_autostart_status(
                                        accounts->stored().boot_root_autostart_enabled)));
  };
}

http::Handler boot_autostart_apply_handler(std::shared_ptr<com::login::AccountStore> accounts) {
  return [accounts](http::RequestContext& context) {
    const http::Refusal bad_body{http::RefusalStyle::json_error, "Invalid request body", 400};
    const auto body = http::read_json_body<records::BootAutostartApplyReqJson>(context, bad_body);
    if (!body) return;
    const auto fail = [&context](std::uint16_t status, const std::string& message) {
      http::refuse(context.reply, http::Refusal{http::RefusalStyle::json_error, message, status});
    };
    if (!com::login::account_password_matches(accounts->account().password, body->current_password))
      return fail(401, "Current password is invalid");
    if (::geteuid() != 0) return fail(403, "Root privileges are required to manage boot autostart.");
    const std::lock_guard hold(boot_autostart_lock());
    if (body->enable) {
      const auto user = resolve_boot_login_user();
      if (!user) return fail(500, user.error().message);
      const fs::path work_dir = boot_work_dir();
      const auto target = boot_target(work_dir);
      if (!target) return fail(500, target.error().message);
      if (const auto reason = writable_by_others(target->program))
        return fail(409,
                    "Start at login would run the program as root at every login, so only root may be "
                    "able to change it: " +
                        *reason);
      if (auto written = write_boot_autostart(*user, *target, work_dir); !written)
        return fail(500, written.error().message);
    } else if (auto removed = remove_boot_autostart(); !removed) {
      return fail(500, removed.error().message);
    }
    // The flag is stored only into settings that can be read now: an unreadable file is reported,
    // never replaced by the copy held since the start.
    if (auto current = settings::load_config_file(settings::work_paths::kConfigPath); !current)
      return fail(500, current.error().to_string());
    const bool enable = body->enable;
    if (auto stored = accounts->update([enable](settings::Config& config) {
          config.boot_root_autostart_enabled = enable;
          return true;
        });
        !stored)
      return fail(500, stored.error().message);
    http::reply_json(context.reply, records::write_boot_autostart_status(boot_autostart_status(
                                        accounts->stored().boot_root_autostart_enabled)));
  };
}

}  // namespace vandrelle::daemon
