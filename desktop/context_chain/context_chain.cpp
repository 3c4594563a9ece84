/*
 * Captures what the user was working on when a hotkey was pressed and turns it into a stored
 * context session. The window is captured on a detached thread while the calling thread, as soon
 * as that window is known, captures the context. A thread-local pointer keeps the context capture
 * on that same window. The result travels as a std::any from the launch capture hook to the
 * publish hook, possibly with the window's pixels still pending in a shared handoff.
 * install_context_chain registers these hooks and the services the context capture calls back
 * into.
 */
#include "desktop/context_chain/context_chain.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "desktop/context_chain/dialog_location.hpp"
#include "desktop/context_chain/dialog_walk.hpp"
#include "desktop/context_chain/window_handoff.hpp"
#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/active_windows.hpp"
#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"
#include "desktop/context_dialog/linux/file_manager/original_capture.hpp"
#include "desktop/core/context/file_manager.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/core/hotkeys/context_launch.hpp"
#include "desktop/window_inspection/capture/background_capture.hpp"
#include "desktop/window_inspection/capture/controls.hpp"

namespace vandrelle::desktop::context_chain {

using context_dialog::dialog_failure;
using context_dialog::DialogError;
using context_dialog::DialogFailure;

namespace {

// The window the capture thread is working on: the dialog capture asks for "the active window"
// on the same thread, and it must be the one the window capture saw, not whatever is in front by
// then.
thread_local const CapturedWindow* t_captured_window = nullptr;

// Resolves the /proc link of the process. Empty for pid 0 and when the link cannot be read, for
// example because the process has exited. readlink writes no terminator, so the string is built
// from the returned length.
std::string executable_of(std::uint64_t pid) {
  if (pid == 0) return {};
  std::array<char, 4096> buffer{};
  const std::string link = fmt::format("/proc/{}/exe", pid);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Answers only on the thread that is inside capture_for_key_press, and only if a window was found.
// The application name is not set here, so shell_folder has the title-independent executable path
// to go by.
std::optional<context_dialog::ActiveWindowInfo> captured_active_window() {
  if (t_captured_window == nullptr) return std::nullopt;
  context_dialog::ActiveWindowInfo info;
  info.title = t_captured_window->title;
  info.executable_path = executable_of(t_captured_window->pid);
  return info;
}

FileManagerKind session_kind(context::FileManagerKind kind) {
  switch (kind) {
    case context::FileManagerKind::Nautilus:
      return FileManagerKind::nautilus;
    case context::FileManagerKind::Dolphin:
      return FileManagerKind::dolphin;
    default:
      return FileManagerKind::other;
  }
}

// The token borrows the raw cancel pointer, so the caller's control must outlive the helper call.
// Every helper failure becomes not_found, and its reason survives only in the message.
std::expected<context_dialog::ShellFolder, DialogError> shell_folder(
    const std::optional<context_dialog::CaptureControl>& control,
    const std::optional<context_dialog::ActiveWindowInfo>& window,
    const std::optional<std::string>& application_id) {
  context::ShellHelperRequest request;
  request.allow_atspi = true;
  if (control) request.token = context::CaptureToken{control->cancel.get(), control->deadline};
  if (window) {
    context::ActiveWindowInfo info;
    if (!window->application_name.empty()) info.app_name = window->application_name;
    if (!window->executable_path.empty()) info.executable = window->executable_path;
    request.window = std::move(info);
  }
  request.hint = application_id;
  auto found = context::run_shell_helper(request);
  if (!found) return dialog_failure(DialogFailure::not_found, found.error().message);
  return context_dialog::ShellFolder{std::move(found->path), std::move(found->source_app),
                                     session_kind(found->file_manager)};
}

}  // namespace

// Returns without waiting for pixels. If they are ready, `window` is the finished capture and
// `pixels` stays empty; otherwise `window` is the early capture and `pixels` holds the handoff
// that will complete it.
ChainCapture capture_for_key_press(const hotkeys::CancelFlag& flag,
                                   hotkeys::CaptureClock::time_point deadline) {
  using Clock = hotkeys::CaptureClock;
  ChainCapture out;
  const Clock::time_point started = Clock::now();
  context_dialog::CaptureControl control;
  if (flag) control.cancel = flag;
  control.deadline = deadline;
  // The window's pixels take the longest part of the window capture (a screenshot program runs)
  // and only the recognised text needs them: the context capture starts as soon as the window is
  // known, and the session does not wait for the pixels either.
  auto handoff = std::make_shared<WindowHandoff>(started);
  // The handoff and flag are captured by value because the detached thread can outlive this call;
  // the flag copy keeps the raw pointer from flag.get() valid.
  const auto capture_window = [handoff, flag, deadline] {
    handoff->tell_finished(capture::capture_context_in_background(
        deadline, flag.get(), [&](const capture::WindowCapture& early) { handoff->tell_known(early); }));
  };
  try {
    std::thread(capture_window).detach();
  } catch (const std::system_error&) {
    capture_window();  // no thread to spare: one after the other, as the capture did before
  }
  const std::optional<capture::WindowCapture> known = handoff->wait_known();
  const std::optional<CapturedWindow> identity =
      known ? std::optional(capture::window_identity_of(*known)) : std::nullopt;
  // Points into the local `identity`, so it is cleared right after the context capture, before
  // that local goes away.
  t_captured_window = identity ? &*identity : nullptr;
  const context_dialog::KeyPressWindowScope pressed(
      identity ? std::optional(context_dialog::KeyPressWindow{identity->pid, identity->title})
               : std::nullopt);
  context_dialog::CaptureTrace context_steps;
  const Clock::time_point context_started = Clock::now();
  out.context = context_dialog::capture_linux_context(control, &context_steps);
  const Clock::duration context_took = Clock::now() - context_started;
  t_captured_window = nullptr;

  // If the window is known after 40 ms, the context takes 100 ms and the pixels need 300 ms, the
  // trace shows a context of 100 and a total of about 140, with no "window" entry.
  out.trace.push_back({"window_known", handoff->known_at()});
  if (auto finished = handoff->finished()) {
    out.window = std::move(finished->first);
    out.trace.push_back({"window", finished->second});
  } else {
    out.window = known;
    out.pixels = handoff;
  }
  out.trace.insert(out.trace.end(), context_steps.begin(), context_steps.end());
  out.trace.push_back({"context", context_took});
  out.trace.push_back({"total", Clock::now() - started});
  desktop_log(fmt::format("[CTX-CAPTURE] key press {}", context_dialog::trace_text(out.trace)));
  return out;
}

void wait_for_window_pixels(const ChainCapture& capture) {
  if (capture.pixels) capture.pixels->wait_finished();
}

// The context is stored first because the window is recorded under the session id this yields.
// When storing fails, no window is recorded and the caller gets an unsupported session carrying
// the error text.
ContextSession publish_chain_capture(ChainCapture capture) {
  auto stored = store_context_capture(std::move(capture.context));
  if (!stored) {
    desktop_log(fmt::format("context_search capture could not be stored: {}", stored.error()));
    ContextSession failed;
    failed.mode = ContextSessionMode::unsupported;
    failed.title = std::string(kContextSessionTitle);
    failed.message = stored.error().message;
    return failed;
  }
  // Pending pixels are published through the handoff, which gets the session id and the early
  // window; a finished window is recorded directly.
  if (capture.pixels)
    capture.pixels->publish(stored->session_id, capture.window);
  else
    capture::record_capture_in_inspection_state(stored->session_id, capture.window);
  return *stored;
}

void install_context_chain(InspectionServices& inspection) {
  capture::add_capture_inspection_services(inspection);
  install_dialog_capture();
  install_dialog_location();
  context_dialog::CaptureServices services;
  services.active_window = captured_active_window;
  services.run_shell_helper = shell_folder;
  services.capture_original_file_manager = context_dialog::capture_original_file_manager_operation;
  context_dialog::set_capture_services(std::move(services));
  // Dolphin's folder is asked of its own window objects before the accessibility helper walks it.
  context::set_dolphin_lookup(
      [](std::chrono::milliseconds budget) -> std::expected<std::string, DesktopError> {
        auto folder = context_dialog::active_dolphin_folder(budget);
        if (!folder) return std::unexpected(context_dialog::desktop_error_of(folder.error()));
        return std::move(*folder);
      });
  hotkeys::ContextCaptureServices launch;
  // std::any accepts only copyable types, so ChainCapture must stay copyable.
  launch.capture = [](const hotkeys::CancelFlag& flag, hotkeys::CaptureClock::time_point deadline) {
    return std::any(capture_for_key_press(flag, deadline));
  };
  launch.publish = [](std::any result) {
    // The pointer form of any_cast gives null instead of throwing on an empty or foreign value,
    // and an empty capture is then published.
    auto* captured = std::any_cast<ChainCapture>(&result);
    if (captured == nullptr) return publish_chain_capture(ChainCapture{});
    return publish_chain_capture(std::move(*captured));
  };
  hotkeys::set_context_capture_services(std::move(launch));
}

}  // namespace vandrelle::desktop::context_chain
