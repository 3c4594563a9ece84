#include "core/daemon/desktop_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "core/daemon/default_files.hpp"
#include "core/daemon/elevation.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/prestart.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct AgentLoginResJson {
  std::string access_token;
};

json::Status read_json(json::Reader& r, AgentLoginResJson& out) {
  return json::read_record(r, "AgentLoginResJson", {json::required("access_token", out.access_token)});
}

bool regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string decode_chunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0 || size > body.size()) break;
    out.append(body.substr(0, size));
    body.remove_prefix(std::min(body.size(), size + 2));
  }
  return out;
}

// A header value is sent only when it cannot end the header line early.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::expected<LoopbackReply, StepError> loopback_http(std::uint16_t port, const std::string& method,
                                                      const std::string& path, const std::string& headers,
                                                      const std::string& body,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return step_failure(StepFailure::loopback, std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return step_failure(StepFailure::loopback, std::string(std::strerror(errno)));
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0)
      return step_failure(StepFailure::loopback, "operation timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return step_failure(StepFailure::loopback, std::string(std::strerror(err)));
  }
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}", method,
      path, port, headers, body.size(), body);
  for (std::size_t sent = 0; sent < request.size();) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0)
      return step_failure(StepFailure::loopback, "operation timed out");
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return step_failure(StepFailure::loopback, std::string(std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  std::optional<std::size_t> length;
  for (;;) {
    if (header_end != std::string::npos && length && text.size() >= header_end + 4 + *length) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0)
      return step_failure(StepFailure::loopback, "operation timed out");
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return step_failure(StepFailure::loopback, std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = text.find("\r\n\r\n")) != std::string::npos) {
      const std::string lower = base::ascii_lower(std::string_view(text).substr(0, header_end));
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
  }
  if (header_end == std::string::npos || text.compare(0, 5, "HTTP/") != 0)
    return step_failure(StepFailure::loopback, "malformed reply");
  LoopbackReply reply;
  const std::size_t first_space = text.find(' ');
  const std::size_t line_end = text.find("\r\n");
  reply.status = std::atoi(text.c_str() + first_space + 1);
  if (const std::size_t second = text.find(' ', first_space + 1); second < line_end)
    reply.reason = text.substr(second + 1, line_end - second - 1);
  reply.body = text.substr(header_end + 4);
  const std::string head = base::ascii_lower(std::string_view(text).substr(0, header_end));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos)
    reply.body = decode_chunked(reply.body);
  if (length && reply.body.size() > *length) reply.body.resize(*length);
  return reply;
}

std::expected<void, StepError> prepare_desktop_ui_runtime() {
  ::setenv("VANDRELLE_PACKAGE_FLAVOR", "desktop", 1);
  std::optional<fs::path> appimage_runtime;
  if (const char* image = std::getenv("APPIMAGE"); image && regular_file(image)) {
    std::error_code ec;
    if (fs::path cwd = fs::current_path(ec); !ec) appimage_runtime = cwd;
  }
  if (const auto folder = restore_launch_cwd()) {
    std::error_code ec;
    fs::current_path(*folder, ec);
    if (ec)
      base::log(base::LogLevel::warning, "daemon",
                fmt::format("Warning: failed to switch desktop UI working directory to {}: {}",
                            folder->string(), ec.message()));
    ::setenv("VANDRELLE_LAUNCH_CWD", folder->c_str(), 1);
  }
  if (auto made = ensure_desktop_default_files(); !made) return made;
  if (appimage_runtime) {
    (void)settings::config_lazy();
    std::error_code ec;
    fs::current_path(*appimage_runtime, ec);
    if (ec)
      base::log(base::LogLevel::warning, "daemon",
                fmt::format("Warning: failed to restore AppImage runtime working directory to {}: {}",
                            appimage_runtime->string(), ec.message()));
  }
  return {};
}

std::expected<std::string, StepError> prepare_desktop_backend_url() {
  if (auto prepared = prepare_desktop_ui_runtime(); !prepared) return std::unexpected(prepared.error());
  return backend_http_base_url();
}

std::uint16_t configured_http_port() {
  const auto& config = settings::config_lazy();
  return config ? config->port_http : 0;
}

std::string backend_http_base_url() { return fmt::format("http://127.0.0.1:{}", configured_http_port()); }

bool probe_backend_ver(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto reply = loopback_http(port, "GET", "/api/ver", "", "", limit);
  return reply && reply->status >= 200 && reply->status <= 299;
}

bool spawn_desktop_backend_process() {
  Args environment;
  if (const auto self = own_process_name())
    environment.push_back(std::string(kOwnerProcessVariable) + "=" + *self);
  return spawn_program_instance({kDesktopBackendArgument}, environment);
}

bool ensure_backend_daemon() {
  if (probe_backend_ver(configured_http_port())) return true;
  return spawn_desktop_backend_process();
}

std::expected<settings::Config, StepError> load_config_for_agent() {
  fs::path path = settings::work_paths::kConfigPath;
  if (!regular_file(path)) {
    if (const auto folder = restore_launch_cwd();
        folder && regular_file(*folder / settings::work_paths::kConfigPath))
      path = *folder / settings::work_paths::kConfigPath;
  }
  auto text = base::read_file(path);
  if (!text) return step_failure(StepFailure::settings, text.error().message());
  auto config = settings::read_config(*text);
  if (!config) return step_failure(StepFailure::settings, config.error().message());
  return std::move(*config);
}

void agent_shutdown_backend(std::chrono::milliseconds limit) {
  const auto config = load_config_for_agent();
  if (!config) {
    base::log(base::LogLevel::error, "daemon",
              "Agent: failed to read config.json: " + config.error().message);
    return;
  }
  json::Writer w;
  w.begin_object();
  w.member("username", config->username);
  w.member("password", config->password);
  w.end_object();
  const auto login = loopback_http(config->port_http, "POST", "/api/login",
                                   "Content-Type: application/json\r\n", std::move(w).take(), limit);
  if (!login) {
    base::log(base::LogLevel::error, "daemon", "Agent: login request failed: " + login.error().message);
    return;
  }
  if (login->status < 200 || login->status > 299) {
    base::log(base::LogLevel::error, "daemon",
              fmt::format("Agent: login failed: {} {}", login->status, login->reason));
    return;
  }
  const auto token = json::parse<AgentLoginResJson>(login->body);
  if (!token) {
    base::log(base::LogLevel::error, "daemon",
              "Agent: login response parse failed: " + token.error().message());
    return;
  }
  if (!valid_header_value(token->access_token)) return;
  (void)loopback_http(config->port_http, "POST", "/api/internal/shutdown",
                      "Authorization: " + token->access_token + "\r\n", "", limit);
}

void agent_login_for_shutdown() { agent_shutdown_backend(); }

}  // namespace vandrelle::daemon
