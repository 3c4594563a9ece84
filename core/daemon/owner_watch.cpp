#include "core/daemon/owner_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/log.hpp"
#include "core/platform/process_start.hpp"

namespace vandrelle::daemon {

std::optional<std::string> own_process_name() {
  const auto started_at = platform::process_start_ticks(::getpid());
  if (!started_at) return std::nullopt;
  return fmt::format("{} {}", ::getpid(), *started_at);
}

std::optional<base::UniqueFd> open_named_process(std::string_view name) {
  std::istringstream text{std::string(name)};
  long long pid = 0;
  std::uint64_t started_at = 0;
  std::string rest;
  if (!(text >> pid >> started_at) || (text >> rest) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  // The descriptor follows that process even once its number is given to another one; the start
  // time, read after it is open, tells whether the number still names the process meant.
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!process) return std::nullopt;
  if (platform::process_start_ticks(static_cast<pid_t>(pid)) != started_at) return std::nullopt;
  pollfd ended{process.get(), POLLIN, 0};
  if (::poll(&ended, 1, 0) != 0) return std::nullopt;
  return process;
}

namespace {

std::optional<std::string>& watched() {
  static std::optional<std::string> name;
  return name;
}

}  // namespace

std::optional<std::string> watched_owner() { return watched(); }

OwnerWatch watch_owner_process() {
  const char* variable = std::getenv(kOwnerProcessVariable);
  if (!variable) return OwnerWatch::none;
  const std::string named = variable;
  ::unsetenv(kOwnerProcessVariable);
  auto owner = open_named_process(named);
  if (!owner) {
    base::log(base::LogLevel::notice, "daemon",
              fmt::format("The desktop program that started this daemon ({}) has ended; the daemon ends too.",
                          named));
    return OwnerWatch::gone;
  }
  const std::string name = named;
  watched() = name;
  try {
    std::thread([owner = std::move(*owner), name] {
      pollfd ended{owner.get(), POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&ended, 1, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) {
        base::log(base::LogLevel::warning, "daemon",
                  fmt::format("Cannot watch the desktop program any more: {}", std::strerror(errno)));
        return;
      }
      base::log(
          base::LogLevel::notice, "daemon",
          fmt::format("The desktop program that started this daemon ({}) has ended; the daemon ends too.",
                      name));
      // As the shutdown route does: other threads still serve, so no static destructor runs under them.
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    // Without the watch the daemon still serves; only its end with the program is lost.
    base::log(base::LogLevel::warning, "daemon",
              fmt::format("Cannot watch the desktop program: {}", e.what()));
  }
  return OwnerWatch::watching;
}

}  // namespace vandrelle::daemon
