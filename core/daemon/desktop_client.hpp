// What the desktop program needs of its daemon: its working folder and settings prepared, whether a
// daemon answers on the settings' port, starting one (with administrator rights) when none does, and
// asking the running daemon to end when the desktop program exits. All calls are synchronous.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/daemon/step_error.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::daemon {

// The daemon's command-line argument when the desktop program starts it.
inline constexpr const char* kDesktopBackendArgument = "--vandrelle-desktop-backend";

// Marks the desktop package, moves into the launch folder and makes sure "config" and the settings
// exist there (under an AppImage the runtime's folder becomes the working folder again, with the
// settings read from the launch folder). Fails only when the default files cannot be written.
std::expected<void, StepError> prepare_desktop_ui_runtime();
// prepare_desktop_ui_runtime, then the daemon's base address.
std::expected<std::string, StepError> prepare_desktop_backend_url();
// "http://127.0.0.1:{port_http}" of the loaded settings.
std::string backend_http_base_url();
std::uint16_t configured_http_port();

// True when GET "/api/ver" on 127.0.0.1:port answers 200 to 299 within `limit`.
bool probe_backend_ver(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(500));
// Starts the daemon (with administrator rights when this process has none), which ends when this
// process does (owner_watch.hpp); true when started.
bool spawn_desktop_backend_process();
// True when a daemon answers already, or one was started.
bool ensure_backend_daemon();

// The settings read afresh: "config/config.json" here, else below the launch folder.
std::expected<settings::Config, StepError> load_config_for_agent();

// Logs in with the settings' account and posts "/api/internal/shutdown" with the token. Every
// failure is only reported on standard error ("Agent: ..."); the desktop program exits anyway.
void agent_shutdown_backend(std::chrono::milliseconds limit = std::chrono::seconds(2));
void agent_login_for_shutdown();

// One plain HTTP/1.1 exchange with 127.0.0.1 (the connection closed after it).
struct LoopbackReply {
  int status = 0;
  std::string reason;  // "Unauthorized"
  std::string body;
};
std::expected<LoopbackReply, StepError> loopback_http(std::uint16_t port, const std::string& method,
                                                      const std::string& path, const std::string& headers,
                                                      const std::string& body,
                                                      std::chrono::milliseconds limit);

}  // namespace vandrelle::daemon
