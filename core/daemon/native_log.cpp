#include "core/daemon/native_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "core/daemon/env_switch.hpp"
#include "core/platform/real_user.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::daemon {

namespace {

void append_line(const std::filesystem::path& file, const std::string& line) {
  // The daemon writes as root into folders the user owns: a link planted under the log's name
  // must not redirect the append, and the log stays readable by its owner only.
  const base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  // A log root creates in the user's folders is theirs, like every other file made for them.
  struct stat st;
  if (::geteuid() == 0 && ::fstat(fd.get(), &st) == 0 && st.st_uid == 0) {
    if (const auto user = platform::real_user_for_path(file); user && user->uid != 0) [[maybe_unused]]
      const int rc = ::fchown(fd.get(), user->uid, user->gid);
  }
  [[maybe_unused]] const ssize_t n = ::write(fd.get(), line.data(), line.size());
}

std::string local_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", text, millis);
}

}  // namespace

bool native_log_enabled_now() {
  if (const auto decided = env_switch("VANDRELLE_NATIVE_LOG")) return *decided;
  const auto& config = settings::config_lazy();
  return config && config->native_log_enabled;
}

namespace {

void write_native_line(std::string_view message) {
  if (!native_log_enabled_now()) return;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::error_code ec;
  std::filesystem::create_directories(settings::work_paths::kConfigFolder, ec);
  append_line(settings::work_paths::kNativeLogPath,
              fmt::format("[{} pid={}] {}\n", millis < 0 ? 0 : millis, ::getpid(), message));
}

}  // namespace

void install_daemon_log_hook() {
  base::set_log_hook([](const base::LogLine& line) {
    base::write_to_console(line);
    if (line.target == kNativeLogTarget) write_native_line(line.text);
  });
}

void native_log(std::string_view message) { base::log(base::LogLevel::notice, kNativeLogTarget, message); }

void write_native_log_line(const std::filesystem::path& folder, std::string_view text) {
  if (!native_log_enabled_now()) return;
  append_line(folder / settings::work_paths::kNativeLogName,
              fmt::format("{} Launcher: {}\n", local_time_text(), text));
}

}  // namespace vandrelle::daemon
