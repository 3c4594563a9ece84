#include "core/com/openfile/open_in_session.hpp"

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "core/com/openfile/desktop_entry.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/command.hpp"
#include "core/platform/session_launch.hpp"

namespace vandrelle::com::openfile {

namespace {

namespace fs = std::filesystem;
using platform::Command;
using platform::LaunchMode;
using platform::RealUser;

bool is_root() { return ::geteuid() == 0; }

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::string text_of(const fs::path& path) { return http::utf8_lossy(path.string()); }

std::optional<std::string> own_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return http::utf8_lossy(value);
}
std::optional<std::string> saved_or_own(const std::string& name) {
  if (auto saved = own_env(std::string(platform::kRealEnvPrefix) + name)) return saved;
  return own_env(name);
}

void set_work_folder(Command& command, const fs::path& folder) {
  command.cwd = folder;
  command.set("PWD", folder.string());
}

fs::path home_or_root(const std::optional<RealUser>& user) {
  if (user && user->home && is_dir(*user->home)) return *user->home;
  return "/";
}

std::string exit_text(int status) { return fmt::format("exit status: {}", status); }

// Runs one opener and waits for it.
std::expected<void, OpenError> run_and_wait(Command command) {
  const std::string program = command.program;
  command.in = platform::Stdio::null;
  auto child = platform::start_command(command);
  if (!child)
    return open_failure(OpenFailure::start, fmt::format("{} failed: {}", program, child.error().message));
  const int status = platform::wait_child(child->pid);
  if (status != 0)
    return open_failure(OpenFailure::exited,
                        fmt::format("{} exited with status {}", program, exit_text(status)));
  return {};
}

// The user for a desktop entry or a program: the launch user; as root there must be one.
std::expected<std::optional<RealUser>, OpenError> launch_user_or_none(const fs::path& path) {
  auto user = resolve_launch_user(path);
  if (user) return std::optional<RealUser>(std::move(*user));
  if (is_root()) return std::unexpected(user.error());
  return std::optional<RealUser>{};
}

// The user for a folder (`folder`) or any other file.
std::expected<std::optional<RealUser>, OpenError> opener_user(const fs::path& path, bool folder) {
  if (is_root()) {
    if (auto real = platform::resolve_real_user()) return std::optional<RealUser>(std::move(*real));
    if (folder) {
      if (auto launch = resolve_launch_user(path)) return std::optional<RealUser>(std::move(*launch));
    }
    return open_failure(OpenFailure::no_user, "Unable to resolve real user");
  }
  if (auto launch = resolve_launch_user(path)) return std::optional<RealUser>(std::move(*launch));
  return std::optional<RealUser>{};
}

std::vector<fs::path> application_dirs(const std::optional<RealUser>& user) {
  std::vector<fs::path> dirs;
  if (auto data_home = saved_or_own("XDG_DATA_HOME"))
    push_unique_path(dirs, fs::path(*data_home) / "applications");
  if (user && user->home) push_unique_path(dirs, fs::path(*user->home) / ".local/share/applications");
  const std::string data_dirs = saved_or_own("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::string_view rest = data_dirs;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) push_unique_path(dirs, fs::path(std::string(entry)) / "applications");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// The desktop entry whose Exec names the program: an argument equal to the program's path, as
// text, component by component, or after resolving links. Only whole arguments count: an entry
// for "/usr/bin/vi" never stands in for "/usr/bin/vim".
std::optional<fs::path> find_entry_for(const fs::path& target, const std::optional<RealUser>& user) {
  const std::string target_text = text_of(target);
  std::error_code ec;
  const fs::path target_canonical = fs::canonical(target, ec);
  const bool has_canonical = !ec;
  for (const fs::path& dir : application_dirs(user)) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) continue;
    std::vector<fs::path> files;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      files.push_back(dir / entry->d_name);
    }
    ::closedir(listing);
    for (const fs::path& file : files) {
      if (!is_desktop_entry_file(file)) continue;
      auto parsed = parse_desktop_entry(file);
      if (!parsed) continue;
      for (const std::string& arg : expand_exec_line(parsed->exec, std::nullopt, file)) {
        bool match = arg == target_text;
        if (!match && arg.find('/') != std::string::npos) {
          match = fs::path(arg) == target;
          if (!match && has_canonical) {
            const fs::path canonical = fs::canonical(arg, ec);
            match = !ec && canonical == target_canonical;
          }
        }
        if (match) return file;
      }
    }
  }
  return std::nullopt;
}

std::expected<void, OpenError> start_program(const fs::path& target, const std::string& work_folder,
                                             const std::optional<RealUser>& user) {
  Command command(target.string());
  set_work_folder(command,
                  !work_folder.empty() && is_dir(work_folder) ? fs::path(work_folder) : home_or_root(user));
  auto launched = platform::launch_in_user_scope(std::move(command), user, text_of(target.filename()),
                                                 LaunchMode::service);
  if (!launched) return open_failure(OpenFailure::start, std::move(launched.error().message));
  return {};
}

}  // namespace

std::expected<RealUser, OpenError> resolve_launch_user(const fs::path& path) {
  if (auto real = platform::resolve_real_user(); real && real->uid != 0) return *real;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const std::string_view text = runtime;
    if (text.size() >= 10 && text.starts_with("/run/user/")) {
      if (const auto uid = platform::parse_u32(text.substr(10)); uid && *uid != 0) {
        if (auto found = platform::lookup_user_by_uid(*uid)) return *found;
      }
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != 0) {
    if (auto owner = platform::lookup_user_by_uid(st.st_uid)) return *owner;
    RealUser anonymous;
    anonymous.uid = st.st_uid;
    anonymous.gid = st.st_gid;
    return anonymous;
  }
  return open_failure(OpenFailure::no_user, "Unable to resolve non-root user");
}

std::expected<void, OpenError> open_with_system_opener(const std::string& path,
                                                       const std::optional<std::string>& work_folder,
                                                       const std::optional<RealUser>& user) {
  std::vector<Command> candidates;
  if (is_desktop_entry_file(path)) {
    const std::string name = fs::path(path).filename().string();
    if (base::is_valid_utf8(name)) candidates.emplace_back("gtk-launch", std::vector<std::string>{name});
  }
  // Paths reach here absolute, so none of them reads as an option.
  candidates.emplace_back("gio", std::vector<std::string>{"open", path});
  candidates.emplace_back("xdg-open", std::vector<std::string>{path});
  OpenError last_error;
  for (Command& command : candidates) {
    if (work_folder) {
      if (!work_folder->empty() && is_dir(*work_folder)) set_work_folder(command, *work_folder);
    } else {
      set_work_folder(command, home_or_root(user));
    }
    platform::clean_child_environment(command, user);
    auto ran = run_and_wait(std::move(command));
    if (ran) return {};
    last_error = std::move(ran.error());
  }
  return std::unexpected(last_error);
}

std::expected<void, OpenError> launch_desktop_entry(const fs::path& desktop_file,
                                                    const std::optional<RealUser>& user) {
  const std::string file_text = text_of(desktop_file);
  std::vector<Command> candidates;
  candidates.emplace_back("gio", std::vector<std::string>{"launch", file_text});
  const auto id = desktop_file_id(desktop_file);
  if (id) candidates.emplace_back("gtk-launch", std::vector<std::string>{*id});
  OpenError last_error;
  for (Command& command : candidates) {
    const std::string program = command.program;
    command.set("GIO_LAUNCHED_DESKTOP_FILE", file_text);
    set_work_folder(command, home_or_root(user));
    auto launched =
        platform::launch_in_user_scope(std::move(command), user, id.value_or(program), LaunchMode::scope);
    if (launched) return {};
    last_error = {OpenFailure::start, fmt::format("{} failed: {}", program, launched.error().message)};
  }
  return std::unexpected(last_error);
}

std::expected<void, OpenError> exec_desktop_entry(const fs::path& desktop_file,
                                                  const std::optional<std::string>& work_folder,
                                                  const std::optional<RealUser>& user) {
  auto entry = parse_desktop_entry(desktop_file);
  if (!entry) return std::unexpected(entry.error());
  std::vector<std::string> args = expand_exec_line(entry->exec, entry->name, desktop_file);
  if (args.empty()) return open_failure(OpenFailure::entry, "Desktop entry Exec is empty");
  Command command(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  command.set("GIO_LAUNCHED_DESKTOP_FILE", text_of(desktop_file));
  if (work_folder && !work_folder->empty() && is_dir(*work_folder)) {
    set_work_folder(command, *work_folder);
  } else if (entry->path && !entry->path->empty() && is_dir(*entry->path)) {
    set_work_folder(command, *entry->path);
  } else {
    // The daemon's own folder is no place for the user's program (it may not even enter it).
    set_work_folder(command, home_or_root(user));
  }
  const std::string app_name = desktop_file_id(desktop_file).value_or(args.front());
  auto launched = platform::launch_in_user_scope(std::move(command), user, app_name, LaunchMode::service);
  if (!launched) return open_failure(OpenFailure::start, std::move(launched.error().message));
  return {};
}

std::expected<void, OpenError> open_with_default_app(const fs::path& path, const std::string& work_folder) {
  if (is_desktop_entry_file(path)) {
    auto user = launch_user_or_none(path);
    if (!user) return std::unexpected(user.error());
    if (launch_desktop_entry(path, *user)) return {};
    return exec_desktop_entry(path, std::nullopt, *user);
  }
  if (is_directly_executable(path)) {
    auto user = launch_user_or_none(path);
    if (!user) return std::unexpected(user.error());
    if (const auto entry = find_entry_for(path, *user)) {
      if (!work_folder.empty()) {
        if (exec_desktop_entry(*entry, work_folder, *user)) return {};
      } else if (launch_desktop_entry(*entry, *user) || exec_desktop_entry(*entry, std::nullopt, *user)) {
        return {};
      }
    }
    return start_program(path, work_folder, *user);
  }
  auto user = opener_user(path, is_dir(path));
  if (!user) return std::unexpected(user.error());
  return open_with_system_opener(path.string(), std::nullopt, *user);
}

std::expected<void, OpenError> launch_in_work_folder(const fs::path& path, const std::string& work_folder) {
  // Running is opening's sibling, not a way round the session: the same user, the same cleaned
  // environment, only the program itself (not an entry that launches it) in the work folder.
  if (is_desktop_entry_file(path)) {
    auto user = launch_user_or_none(path);
    if (!user) return std::unexpected(user.error());
    return exec_desktop_entry(path, work_folder, *user);
  }
  if (is_directly_executable(path)) {
    auto user = launch_user_or_none(path);
    if (!user) return std::unexpected(user.error());
    return start_program(path, work_folder, *user);
  }
  auto user = opener_user(path, is_dir(path));
  if (!user) return std::unexpected(user.error());
  return open_with_system_opener(path.string(), work_folder, *user);
}

}  // namespace vandrelle::com::openfile
