#include "desktop/core/desktop_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_escape.hpp"
#include "base/unique_fd.hpp"
#include "core/settings/desktop_config_loader.hpp"

namespace vandrelle::desktop {

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& argument_store() {
  static std::vector<std::string> args;
  return args;
}

bool file_log_enabled() {
  static const bool enabled = settings::desktop::native_log_enabled_from_env(desktop_arguments());
  return enabled;
}

std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

std::int64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? ms : 0;
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

void write_stream(FILE* stream, const std::string& line) {
  // One fwrite per line under the stream's own lock keeps lines of different threads whole.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// A terminal shows what is written to either stream, and `2>&1` sends both into one file or pipe:
// when both streams are one open file the line is written there once.
bool streams_share_one_file() {
  struct stat out {
  }, err{};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// A private folder made with mode 0700; an existing one must be a real folder of ours.
bool private_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return true;
}

}  // namespace

std::string format_log_line(std::int64_t epoch_ms, long pid, std::string_view message) {
  return fmt::format("[{} pid={}] {}\n", epoch_ms, pid, message);
}

fs::path per_user_state_folder() {
  std::vector<fs::path> bases;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') bases.emplace_back(state);
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    bases.push_back(fs::path(home) / ".local" / "state");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    bases.emplace_back(runtime);
  for (const fs::path& base : bases) {
    const fs::path folder = base / "vandrelle";
    if (private_folder(folder)) return folder;
  }
  return {};
}

std::vector<fs::path> desktop_log_paths() {
  std::vector<fs::path> paths;
  if (const char* env = std::getenv("VANDRELLE_DESKTOP_LOG")) paths.emplace_back(env);
  // The program's folder is shared by every user of an installation (and often read-only): the
  // user's own folder comes first, the program's folder serves a copy that has no home.
  if (const fs::path own = per_user_state_folder(); !own.empty()) paths.push_back(own / kDesktopLogName);
  if (const fs::path dir = executable_dir(); !dir.empty()) paths.push_back(dir / kDesktopLogName);
  std::vector<fs::path> merged;
  for (fs::path& path : paths) {
    if (merged.empty() || merged.back().lexically_normal() != path.lexically_normal())
      merged.push_back(std::move(path));
  }
  return merged;
}

bool append_log_file(const fs::path& path, std::string_view line) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  struct stat st;
  // A folder given as the log path opens read-only at best; a FIFO or device is not a log.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void desktop_log(std::string_view message) {
  const std::string line = format_log_line(now_epoch_ms(), static_cast<long>(::getpid()), message);
  if (!streams_share_one_file()) write_stream(stdout, line);
  write_stream(stderr, line);
  if (!file_log_enabled()) return;
  std::lock_guard hold(file_lock());
  for (const fs::path& path : desktop_log_paths()) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) continue;
    if (append_log_file(path, line)) return;
  }
}

std::string debug_quoted(std::string_view text) { return base::quoted_text(text, base::QuoteStyle::log); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

void startup_mark(std::string_view stage) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const std::string cwd_text = ec ? "unavailable: " + ec.message() : cwd.string();
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string exe_text = ec ? "unavailable: " + ec.message() : exe.string();
  std::vector<std::string> paths;
  for (const fs::path& path : desktop_log_paths()) paths.push_back(path.string());
  desktop_log(fmt::format(
      "Desktop diagnostics stage={} args={} cwd={} exe={} app_bundle=none native_log_enabled={} log_paths={}",
      stage, quoted_list(desktop_arguments()), cwd_text, exe_text, file_log_enabled(), quoted_list(paths)));
}

void remember_desktop_arguments(int argc, char** argv) {
  auto& args = argument_store();
  args.clear();
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
}

const std::vector<std::string>& desktop_arguments() { return argument_store(); }

}  // namespace vandrelle::desktop
