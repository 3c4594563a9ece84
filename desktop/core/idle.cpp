#include "desktop/core/idle.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/tree.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/core/flags.hpp"

extern char** environ;

namespace vandrelle::desktop {
namespace {

using nlohmann::json;

template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  else if (!allow_minus && !text.empty() && text.front() == '-')
    return std::nullopt;
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::chrono::milliseconds idle_release_delay() {
  static const std::chrono::milliseconds delay = [] {
    // Read once: tests start the program with a short delay.
    if (const char* v = std::getenv("VANDRELLE_TEST_IDLE_DELAY_MS"))
      if (auto ms = parse_decimal<std::uint32_t>(v, false); ms && *ms > 0)
        return std::chrono::milliseconds(*ms);
    return std::chrono::milliseconds(15'000);
  }();
  return delay;
}

std::expected<Checkpoint, DesktopError> checkpoint_from_json(const json& value) {
  if (value.is_array()) {
    if (value.size() < 2)
      return desktop_failure(DesktopError::Kind::arguments, std::string("fewer elements in array"));
    if (!value[0].is_string())
      return desktop_failure(DesktopError::Kind::arguments,
                             std::string("invalid type: expected a string for `route`"));
    return Checkpoint{value[0].get<std::string>(), value[1]};
  }
  if (!value.is_object())
    return desktop_failure(DesktopError::Kind::arguments,
                           std::string("invalid type: expected struct Checkpoint"));
  auto route = value.find("route");
  if (route == value.end())
    return desktop_failure(DesktopError::Kind::arguments, std::string("missing field `route`"));
  auto views = value.find("views");
  if (views == value.end())
    return desktop_failure(DesktopError::Kind::arguments, std::string("missing field `views`"));
  if (!route->is_string())
    return desktop_failure(DesktopError::Kind::arguments,
                           std::string("invalid type: expected a string for `route`"));
  return Checkpoint{route->get<std::string>(), *views};
}

std::string serialize_checkpoint(const Checkpoint& checkpoint) {
  return fmt::format("{{\"route\":{},\"views\":{}}}", json(checkpoint.route).dump(),
                     vandrelle::json::tree_to_text(checkpoint.views));
}

bool is_valid_checkpoint(const Checkpoint& c) {
  if (c.route != "/search" && c.route != "/quick-launcher" && c.route != "/launcher-panel") return false;
  if (!c.views.is_object()) return false;
  return vandrelle::json::tree_to_text(c.views).size() <= kMaxCheckpointViewsBytes;
}

IdleState& idle_state() {
  static IdleState state;
  return state;
}

std::optional<std::uint64_t> advance_main_window_epoch(IdleState& state, bool visible) {
  std::uint64_t old = state.main_window_epoch.load();
  std::uint64_t next;
  do next = (old | 1) + (visible ? 1 : 2);
  while (!state.main_window_epoch.compare_exchange_weak(old, next));
  if (visible) return std::nullopt;
  return next;
}

bool accept_main_checkpoint(IdleState& state, std::uint64_t epoch, const Checkpoint& checkpoint) {
  if (!is_valid_checkpoint(checkpoint) || epoch % 2 == 0) return false;
  std::uint64_t expected = epoch;
  return state.main_window_epoch.compare_exchange_strong(expected, epoch + 1);
}

std::optional<Checkpoint> take_checkpoint(IdleState& state) {
  std::lock_guard lock(state.checkpoint_mutex);
  return std::exchange(state.checkpoint, std::nullopt);
}

std::string main_window_start_route(IdleState& state) {
  std::lock_guard lock(state.checkpoint_mutex);
  return state.checkpoint ? state.checkpoint->route : std::string("/");
}

bool is_local_page_url(std::string_view url, std::uint16_t port) {
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!url.starts_with(kPrefix)) return false;
  std::string_view rest = url.substr(kPrefix.size());
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority_rest = rest.substr(0, end);
  std::uint32_t written = 80;
  if (!authority_rest.empty()) {
    if (authority_rest.front() != ':') return false;
    auto p = parse_decimal<std::uint32_t>(authority_rest.substr(1), false);
    if (authority_rest.size() > 1 && authority_rest[1] == '+') return false;
    if (!p || *p > 65535) return false;
    written = *p;
  }
  return written == port;
}

std::optional<std::string> plain_url_path(std::string_view url) {
  if (url.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
}

std::string relaunch_as_cold_shell(const std::optional<Checkpoint>& checkpoint, const std::string& executable,
                                   const std::vector<std::string>& args, bool backend_launched_here) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fmt::format("socketpair: {}", errno_text(errno));
  base::UniqueFd inherited(pair[0]);
  base::UniqueFd sender(pair[1]);
  if (::fcntl(sender.get(), F_SETFL, ::fcntl(sender.get(), F_GETFL) | O_NONBLOCK) != 0)
    return fmt::format("fcntl: {}", errno_text(errno));
  const std::string text = checkpoint ? serialize_checkpoint(*checkpoint) : std::string("null");
  if (text.size() > kMaxHandoffBytes) return "idle checkpoint too large";
  if (::send(sender.get(), text.data(), text.size(), MSG_DONTWAIT) != static_cast<ssize_t>(text.size()))
    return fmt::format("send: {}", errno_text(errno));
  sender.reset();

  std::vector<std::string> env_text;
  const std::string prefix = std::string(kIdleHandoffVariable) + "=";
  const std::string launched = std::string(kIdleBackendLaunchedVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix) && !std::string_view(*e).starts_with(launched))
      env_text.emplace_back(*e);
  env_text.push_back(fmt::format("{}{}:{}", prefix, ::getpid(), inherited.get()));
  if (backend_launched_here) env_text.push_back(launched + "1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{executable};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<int> hide;
  {
    DIR* dir = ::opendir("/dev/fd");
    if (!dir) return fmt::format("/dev/fd: {}", errno_text(errno));
    const int own = ::dirfd(dir);
    while (dirent* d = ::readdir(dir)) {
      auto fd = parse_decimal<int>(d->d_name, false);
      if (fd && *fd >= 3 && *fd != inherited.get() && *fd != own) hide.push_back(*fd);
    }
    ::closedir(dir);
  }
  for (int fd : hide) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  const int flags = ::fcntl(inherited.get(), F_GETFD);
  if (flags < 0 || ::fcntl(inherited.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0)
    return fmt::format("fcntl: {}", errno_text(errno));
  ::execve(executable.c_str(), argv.data(), envp.data());
  return fmt::format("execve {}: {}", executable, errno_text(errno));
}

std::vector<int> list_child_processes() {
  std::ifstream in("/proc/thread-self/children");
  std::vector<int> out;
  std::string token;
  while (in >> token)
    if (auto pid = parse_decimal<int>(token, false); pid && *pid > 0) out.push_back(*pid);
  return out;
}

std::optional<Handoff> consume_idle_handoff() {
  // Removed in every case: a start without a valid hand-off never takes it over.
  const char* owned = std::getenv(std::string(kIdleBackendLaunchedVariable).c_str());
  const bool backend_launched_here = owned && std::string_view(owned) == "1";
  if (owned) ::unsetenv(std::string(kIdleBackendLaunchedVariable).c_str());
  const char* raw = std::getenv(std::string(kIdleHandoffVariable).c_str());
  if (!raw) return std::nullopt;
  const std::string value = raw;
  if (::unsetenv(std::string(kIdleHandoffVariable).c_str()) != 0) {
    desktop_log(fmt::format("failed to remove environment variable `{}`: {}", kIdleHandoffVariable,
                            errno_text(errno)));
    std::abort();
  }
  if (!base::is_valid_utf8(value)) return std::nullopt;
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto fd = parse_decimal<std::int32_t>(std::string_view(value).substr(colon + 1), true);
  auto pid = parse_decimal<std::uint32_t>(std::string_view(value).substr(0, colon), false);
  if (!fd || *fd < 3 || !pid || *pid != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  // Only a datagram socket is ours to read; any other descriptor is left alone.
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return std::nullopt;
  std::string buffer(kMaxHandoffBytes + 1, '\0');
  base::UniqueFd handoff_socket(*fd);
  const ssize_t n = ::recv(handoff_socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  handoff_socket.reset();
  if (n < 1 || static_cast<std::size_t>(n) > kMaxHandoffBytes) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  vandrelle::json::Reader reader(buffer);
  auto tree = vandrelle::json::read_tree(reader);
  if (!tree || !reader.finish()) return std::nullopt;
  Handoff handoff;
  handoff.backend_launched_here = backend_launched_here;
  if (!tree->is_null()) {
    auto checkpoint = checkpoint_from_json(*tree);
    if (!checkpoint || !is_valid_checkpoint(*checkpoint)) return std::nullopt;
    handoff.checkpoint = std::move(*checkpoint);
  }
  for (int child : list_child_processes()) {
    try {
      std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      desktop_log("failed to spawn thread");
      std::abort();
    }
  }
  return handoff;
}

bool adopt_idle_handoff() {
  auto handoff = consume_idle_handoff();
  if (!handoff) return false;
  IdleState& state = idle_state();
  if (handoff->backend_launched_here) g_backend_launched_here = true;
  std::lock_guard lock(state.checkpoint_mutex);
  state.checkpoint = std::move(handoff->checkpoint);
  return true;
}

}  // namespace vandrelle::desktop
