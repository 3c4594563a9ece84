// Where this module's operations meet the accessibility calls, whose failures are the bus's own
// texts: those texts become `DialogError`s here, and a typed operation runs on a fresh loop of its
// own under a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/window_inspection/atspi_call.hpp"

namespace vandrelle::desktop::context_dialog {

// A failed accessibility call, its text kept as the bus gave it.
inline std::unexpected<DialogError> accessibility_failure(std::string_view text) {
  return dialog_failure(DialogFailure::accessibility, text);
}
inline std::unexpected<DialogError> accessibility_failure(const DesktopError& error) {
  return accessibility_failure(error.message);
}

// `atspi::run_with_deadline` for an operation with a typed failure: the operation's own failure
// when it answered one in time, else, once the deadline passed, `timeout_text` as a time-out.
std::expected<void, DialogError> run_on_fresh_loop(
    std::chrono::steady_clock::duration limit, std::string_view timeout_text,
    const std::function<std::expected<void, DialogError>(atspi::Loop&)>& op);

template <class T>
std::expected<T, DialogError> run_on_fresh_loop(
    std::chrono::steady_clock::duration limit, std::string_view timeout_text,
    const std::function<std::expected<T, DialogError>(atspi::Loop&)>& op) {
  std::optional<T> value;
  auto done =
      run_on_fresh_loop(limit, timeout_text, [&](atspi::Loop& loop) -> std::expected<void, DialogError> {
        auto r = op(loop);
        if (!r) return std::unexpected(std::move(r.error()));
        value.emplace(std::move(*r));
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*value);
}

}  // namespace vandrelle::desktop::context_dialog
