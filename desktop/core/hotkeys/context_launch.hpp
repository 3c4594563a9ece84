// The context-search launch: a press starts a capture of the desktop context on a thread of its
// own, with a generation number, a cancel flag and a 20 s deadline; only the capture of the current
// generation publishes its session and opens the window "contextsearch". Publishing and cancelling
// test and change "in flight" under one lock, so exactly one of them wins for a generation.
//
// The capture itself and the publication are services the capture code installs
// (`set_context_capture_services`); until then a capture yields an empty result and the session
// is an "unsupported" one.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/core/context_session.hpp"
#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop::hotkeys {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CaptureClock = std::chrono::steady_clock;

inline constexpr auto kContextCaptureDeadline = std::chrono::seconds(20);

struct ContextCaptureServices {
  // Captures the desktop context, stopping early when the flag is set or the deadline passes;
  // always returns a result (failures are inside it).
  std::function<std::any(const CancelFlag&, CaptureClock::time_point)> capture;
  // Turns a capture into the current session of "contextsearch" (called under the capture lock). A
  // session without an id means the capture could not be stored: no window opens for it.
  std::function<ContextSession(std::any)> publish;
};
void set_context_capture_services(ContextCaptureServices services);
ContextCaptureServices context_capture_services();

// The process-wide capture state; tests make their own.
class ContextCaptureState {
 public:
  // Asks an older capture to stop, advances the generation, marks it in flight with a new flag.
  std::pair<std::uint64_t, CancelFlag> begin();
  bool in_flight();
  // True when it cancelled a capture in flight.
  bool cancel_pending();
  void cancel_generation(std::uint64_t generation);
  // True when `generation` was current and in flight; it is then no longer in flight.
  bool take_generation(std::uint64_t generation);
  // Runs `publish` under the lock when `generation` is current and in flight (it then stays in
  // flight until the main thread takes it).
  std::optional<ContextSession> publish_if_current(std::uint64_t generation,
                                                   const std::function<ContextSession()>& publish);
  std::uint64_t generation();

 private:
  void advance();  // requires mu_
  std::mutex mu_;
  std::uint64_t generation_ = 0;  // GUARDED_BY(mu_)
  bool in_flight_ = false;        // GUARDED_BY(mu_)
  CancelFlag flag_;               // GUARDED_BY(mu_)
};
ContextCaptureState& context_capture_state();

// What the launch needs of the program.
class ContextLaunchHost {
 public:
  virtual ~ContextLaunchHost() = default;
  virtual void log(std::string line) = 0;
  // Starts a named detached thread; the system's error text when it cannot.
  virtual std::expected<void, DesktopError> spawn(std::string name, std::function<void()> body) = 0;
  // Runs a job on the main thread; false when it cannot be posted.
  virtual bool post_to_main(std::function<void()> job) = 0;
  // The window step: create or show "contextsearch" and send it the session's three events.
  virtual void open_context_window(const ContextSession& session) = 0;
  virtual void forget_context_search_press() = 0;
};

void begin_context_capture(ContextLaunchHost& host, ContextCaptureState& state,
                           const ContextCaptureServices& services);
void run_context_capture(ContextLaunchHost& host, ContextCaptureState& state,
                         const ContextCaptureServices& services, CancelFlag flag, std::uint64_t generation);
void start_context_search(ContextLaunchHost& host, ContextCaptureState& state, const ContextSession& session,
                          std::uint64_t generation);

// The payloads of the three events, in the order they are sent.
std::string context_navigate_payload();
std::string context_session_payload(const ContextSession& session);
std::string context_text_select_payload();

}  // namespace vandrelle::desktop::hotkeys
