#include "core/platform/session_launch.hpp"

#include <array>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/thread_random.hpp"
#include "base/utf8.hpp"
#include "core/platform/daemon_environment.hpp"

extern char** environ;

namespace vandrelle::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::openfile::linux_app_unit";

bool is_dir(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> own_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

constexpr std::array<std::string_view, 13> kBundleVariables = {"APPIMAGE",
                                                               "APPDIR",
                                                               "ARGV0",
                                                               "OWD",
                                                               "APPIMAGE_UUID",
                                                               "APPIMAGE_SILENT_INSTALL",
                                                               "APPIMAGE_EXIT_AFTER_INSTALL",
                                                               "APPIMAGE_EXTRACT_AND_RUN",
                                                               "APPIMAGE_EXTRACTED",
                                                               "APPIMAGE_UPDATE_INFORMATION",
                                                               "GIO_MODULE_DIR",
                                                               "GIO_EXTRA_MODULES",
                                                               "GSETTINGS_BACKEND"};

struct SearchPathVariable {
  std::string_view name;
  std::string_view fallback;  // empty: none
};
constexpr std::array<SearchPathVariable, 11> kSearchPathVariables = {{
    {"PATH", kDefaultSearchPath},
    {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
    {"LD_LIBRARY_PATH", ""},
    {"GI_TYPELIB_PATH", ""},
    {"GIO_EXTRA_MODULES", ""},
    {"GSETTINGS_SCHEMA_DIR", ""},
    {"QT_PLUGIN_PATH", ""},
    {"QML2_IMPORT_PATH", ""},
    {"GST_PLUGIN_PATH", ""},
    {"GST_PLUGIN_SYSTEM_PATH", ""},
    {"GTK_PATH", ""},
}};
constexpr std::array<std::string_view, 4> kSinglePathVariables = {
    "GST_PLUGIN_SCANNER", "GTK_IM_MODULE_FILE", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR"};
constexpr std::array<std::string_view, 7> kServiceSessionVariables = {
    "DISPLAY",           "WAYLAND_DISPLAY",          "XAUTHORITY",
    "XDG_RUNTIME_DIR",   "DBUS_SESSION_BUS_ADDRESS", "XDG_ACTIVATION_TOKEN",
    "DESKTOP_STARTUP_ID"};

// The saved copy of a variable, else the daemon's own value.
std::optional<std::string> saved_or_own(std::string_view name) {
  if (auto saved = own_env(std::string(kRealEnvPrefix) + std::string(name))) return saved;
  return own_env(std::string(name));
}

void push_path_and_canonical(std::vector<fs::path>& roots, const fs::path& path) {
  const auto push = [&roots](const fs::path& p) {
    for (const auto& r : roots) {
      if (r == p) return;
    }
    roots.push_back(p);
  };
  push(path);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec) push(canonical);
}

}  // namespace

void load_user_session_environment(Command& command, const RealUser& user, const SessionPlaces& places) {
  const fs::path runtime = places.runtime_root / std::to_string(user.uid);
  const fs::path bus = runtime / "bus";
  // A. What the user's service manager knows about the session.
  if (is_dir(runtime) && path_exists(bus)) {
    Command systemctl("systemctl", {"--user", "show-environment"});
    systemctl.env_clear = true;
    systemctl.set("XDG_RUNTIME_DIR", runtime.string());
    systemctl.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
    systemctl.set("PATH", places.search_path);
    if (!user.name.empty()) {
      systemctl.set("USER", user.name);
      systemctl.set("LOGNAME", user.name);
    }
    if (user.home) systemctl.set("HOME", *user.home);
    systemctl.in = Stdio::null;
    systemctl.err = Stdio::null;
    if (::geteuid() == 0) systemctl.identity = Identity{{static_cast<gid_t>(user.gid)}, user.gid, user.uid};
    const auto ran = run_captured(systemctl, places.systemctl_limit);
    if (ran && !ran->timed_out && ran->status == 0) {
      std::string_view text = ran->out;
      while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (name.empty() || value.empty() || name.find('\0') != std::string_view::npos ||
            value.find('\0') != std::string_view::npos || starts_with(name, "VANDRELLE_") ||
            starts_with(name, "SUDO_") || name == "PWD" || name == "OLDPWD" || name == "PKEXEC_UID")
          continue;
        // The service manager's text is decoded leniently: a broken byte never drops the line.
        std::string decoded;
        for (std::size_t i = 0; i < value.size();) {
          const std::size_t len = base::valid_utf8_sequence_length(value, i);
          if (len == 0) {
            decoded += "\xEF\xBF\xBD";
            ++i;
          } else {
            decoded.append(value.substr(i, len));
            i += len;
          }
        }
        command.set(std::string(name), decoded);
      }
    }
  }
  // B. Privileged and package leftovers.
  for (const char* name : {"SUDO_COMMAND", "SUDO_GID", "SUDO_UID", "SUDO_USER", "PKEXEC_UID",
                           "GIO_MODULE_DIR", "GIO_EXTRA_MODULES", "GSETTINGS_BACKEND"})
    command.remove(name);
  const bool root = ::geteuid() == 0;
  // The person at the desktop is root, as this process is: it runs in their session (the desktop
  // program, or the daemon that program started), so its own home and XDG folders are the
  // session's, whatever the account database says. Without them the session's default
  // applications are not found and openers fail.
  const bool own_session = root && user.uid == 0;
  drop_daemon_toolkit_settings(command);
  // C. The account.
  if (!user.name.empty()) {
    command.set("USER", user.name);
    command.set("LOGNAME", user.name);
  }
  if (const auto home = own_env("HOME"); own_session && home) {
    command.set("HOME", *home);
  } else if (user.home) {
    command.set("HOME", *user.home);
  }
  if (user.shell) command.set("SHELL", *user.shell);
  // D. The session as the user had it when the daemon was elevated.
  for (const std::string_view view : kSessionVariableNames) {
    const std::string name(view);
    const bool xdg = starts_with(name, "XDG_");
    if (auto saved = own_env(std::string(kRealEnvPrefix) + name)) {
      command.set(name, *saved);
    } else if (root && xdg && !own_session) {
      command.remove(name);  // root's own XDG folders are never another user's
    } else if (auto own = own_env(name)) {
      command.set(name, *own);
    } else if (xdg) {
      command.remove(name);
    }
  }
  // E. The live runtime folder and bus win over any copy.
  if (is_dir(runtime)) {
    command.set("XDG_RUNTIME_DIR", runtime.string());
    if (path_exists(bus)) command.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
  }
}

std::vector<fs::path> bundle_roots() {
  std::vector<fs::path> roots;
  if (const char* appdir = std::getenv("APPDIR"); appdir && is_dir(appdir))
    push_path_and_canonical(roots, appdir);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
      const std::string last = p.filename().string();
      if (base::is_valid_utf8(last) &&
          (starts_with(last, ".mount_") || starts_with(last, "appimage_extracted_"))) {
        push_path_and_canonical(roots, p);
        break;
      }
      if (p == p.parent_path()) break;
    }
  }
  return roots;
}

void clean_child_environment(Command& command, const std::optional<RealUser>& user,
                             const SessionPlaces& places) {
  if (user) {
    load_user_session_environment(command, *user, places);
    if (::geteuid() == 0)
      command.identity = Identity{user_groups(user->name, user->gid), user->gid, user->uid};
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    if (starts_with(text, "VANDRELLE_")) command.remove(std::string(text.substr(0, text.find('='))));
  }
  for (const std::string_view name : kBundleVariables) command.remove(std::string(name));
  drop_daemon_toolkit_settings(command);
  const std::vector<fs::path> roots = bundle_roots();
  if (roots.empty()) return;
  for (const auto& variable : kSearchPathVariables) {
    const std::string name(variable.name);
    const auto value = saved_or_own(name);
    if (!value) {
      command.remove(name);
      continue;
    }
    std::string kept;
    for (const std::string_view entry : search_path_entries(*value, roots)) {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    if (!kept.empty()) {
      command.set(name, kept);
    } else if (!variable.fallback.empty()) {
      command.set(name, std::string(variable.fallback));
    } else {
      command.remove(name);
    }
  }
  for (const std::string_view view : kSinglePathVariables) {
    const std::string name(view);
    const auto value = saved_or_own(name);
    bool inside = false;
    if (value) {
      for (const auto& root : roots) inside = inside || path_inside(fs::path(*value), root);
    }
    if (!value || inside) {
      command.remove(name);
    } else {
      command.set(name, *value);
    }
  }
}

std::string unit_name_part(std::string_view app_name) {
  std::string out;
  for (const char c : app_name.substr(0, 48)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '_' || byte == '.') {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out.empty() ? "external" : out;
}

Command unit_command(const Command& command, const std::optional<RealUser>& user, std::string_view app_name,
                     LaunchMode mode, std::uint64_t suffix, const SessionPlaces& places) {
  Command run(places.systemd_run.string(),
              {"--user", "--quiet", "--collect", "--slice=app.slice", "--expand-environment=no"});
  const std::string name = unit_name_part(app_name);
  if (mode == LaunchMode::scope) {
    run.args.push_back("--scope");
    run.args.push_back(fmt::format("--unit=app-{}-{:x}.scope", name, suffix));
  } else {
    run.args.push_back("--service-type=exec");
    run.args.push_back("--property=ExitType=cgroup");
    run.args.push_back("--same-dir");
    run.args.push_back(fmt::format("--unit=app-{}@{:x}.service", name, suffix));
  }
  run.cwd = command.cwd;
  for (const auto& [variable, value] : command.env) {
    run.env[variable] = value;
    if (value && mode == LaunchMode::service) run.args.push_back("--setenv=" + variable);
  }
  clean_child_environment(run, user, places);
  if (mode == LaunchMode::service) {
    for (const std::string_view view : kServiceSessionVariables) {
      const std::string variable(view);
      const auto it = run.env.find(variable);
      if (it != run.env.end() ? it->second.has_value() : std::getenv(variable.c_str()) != nullptr)
        run.args.push_back("--setenv=" + variable);
    }
  }
  run.args.push_back("--");
  run.args.push_back(command.program);
  run.args.insert(run.args.end(), command.args.begin(), command.args.end());
  run.in = command.in;
  run.out = command.out;
  run.err = command.err;
  return run;
}

std::expected<void, OsError> launch_in_user_scope(Command command, const std::optional<RealUser>& user,
                                                  std::string_view app_name, LaunchMode mode,
                                                  const SessionPlaces& places) {
  const std::uint32_t target_uid = ::geteuid() != 0 ? ::geteuid() : (user ? user->uid : 0);
  struct stat st;
  const bool unit_route =
      target_uid != 0 && ::stat(places.systemd_run.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      path_exists(places.runtime_root / std::to_string(target_uid) / "systemd" / "private");
  if (unit_route) {
    const Command run = unit_command(command, user, app_name, mode, base::thread_random()(), places);
    auto child = start_command(run);
    if (child && wait_child(child->pid) == 0) return {};
    base::log(base::LogLevel::debug, kLogTarget,
              fmt::format("user systemd launch unavailable for {}, using desktop fallback", app_name));
  }
  clean_child_environment(command, user, places);
  if (mode == LaunchMode::service) return spawn_detached(command);
  auto child = start_command(command);
  if (!child) return std::unexpected(child.error());
  const int status = wait_child(child->pid);
  if (status != 0)
    return std::unexpected(OsError{0, fmt::format("desktop opener exited with exit status: {}", status)});
  return {};
}

}  // namespace vandrelle::platform
