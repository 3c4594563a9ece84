#include "core/settings/desktop_config_loader.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/text_case.hpp"
#include "core/settings/messages.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::settings::desktop {

namespace stdfs = std::filesystem;

namespace {

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The path the loader would use: from the command line, else found by the search.
struct Located {
  stdfs::path path;
  bool from_args = false;
};

std::optional<Located> locate(std::span<const std::string> args, const PathProbe& probe) {
  if (auto p = config_path_from_args(args)) return Located{*p, true};
  if (auto p = desktop_config_path(probe)) return Located{*p, false};
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> config_path_from_args(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    for (const std::string_view option : {msg::kArgConfig, msg::kArgConfigPath}) {
      if (a == option) {
        if (i + 1 < args.size()) return stdfs::path(args[i + 1]);
      } else if (a.size() > option.size() && a.starts_with(option) && a[option.size()] == '=') {
        return stdfs::path(std::string(a.substr(option.size() + 1)));
      }
    }
  }
  return std::nullopt;
}

PathProbe PathProbe::from_process() {
  PathProbe probe;
  std::error_code ec;
  probe.current_dir = stdfs::current_path(ec);
  if (auto v = env(msg::kEnvLaunchCwd)) probe.launch_cwd = stdfs::path(*v);
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (!ec) probe.executable = exe;
  return probe;
}

std::optional<stdfs::path> desktop_config_path(const PathProbe& probe) {
  const stdfs::path rel = settings::work_paths::kConfigPath;
  if (!probe.current_dir.empty() && is_file(probe.current_dir / rel)) return probe.current_dir / rel;
  if (probe.launch_cwd && is_dir(*probe.launch_cwd) && is_file(*probe.launch_cwd / rel)) {
    return *probe.launch_cwd / rel;
  }
  if (!probe.executable) return std::nullopt;
  const stdfs::path exe_dir = probe.executable->parent_path();
  if (is_file(exe_dir / rel)) return exe_dir / rel;
  // Development layouts run the program from somewhere inside the "app" folder of a checkout
  // whose settings sit beside that folder.
  for (stdfs::path dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
    if (base::ascii_lower(dir.filename().string()) == msg::kAppFolderName) {
      const stdfs::path candidate = dir.parent_path() / rel;
      if (is_file(candidate)) return candidate;
      return std::nullopt;
    }
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

DesktopConfigLoad load_desktop_config(std::span<const std::string> args, const PathProbe& probe,
                                      std::string initial_password) {
  const auto where = locate(args, probe);
  if (!where)
    return {default_desktop_config(std::move(initial_password)), std::string(msg::kDesktopNotFound)};
  std::string error;
  if (auto text = base::read_file(where->path); !text) {
    error = text.error().message();
  } else if (auto config = read_desktop_config(*text); !config) {
    error = config.error().message();
  } else {
    return {std::move(*config), std::nullopt};
  }
  const std::string_view format =
      where->from_args ? msg::kDesktopReadFailedFromArgs : msg::kDesktopNotFoundOrInvalid;
  return {default_desktop_config(std::move(initial_password)),
          fmt::format(fmt::runtime(format), where->path.string(), error)};
}

const DesktopConfigLoad& desktop_config_once(std::span<const std::string> args,
                                             std::string initial_password) {
  static const DesktopConfigLoad load =
      load_desktop_config(args, PathProbe::from_process(), std::move(initial_password));
  return load;
}

bool native_log_enabled_from(std::optional<std::string_view> env_value, std::span<const std::string> args,
                             const PathProbe& probe) {
  if (env_value) {
    const std::string v = base::ascii_lower(*env_value);
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  }
  const auto where = locate(args, probe);
  if (!where) return false;
  auto text = base::read_file(where->path);
  if (!text) return false;
  auto config = read_native_log_config(*text);
  return config && config->native_log_enabled;
}

bool native_log_enabled_from_env(std::span<const std::string> args) {
  static const bool enabled = [&] {
    const auto v = env(msg::kEnvNativeLog);
    return native_log_enabled_from(v ? std::optional<std::string_view>(*v) : std::nullopt, args,
                                   PathProbe::from_process());
  }();
  return enabled;
}

}  // namespace vandrelle::settings::desktop
