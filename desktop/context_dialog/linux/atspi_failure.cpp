#include "desktop/context_dialog/linux/atspi_failure.hpp"

#include <variant>

namespace vandrelle::desktop::context_dialog {

std::expected<void, DialogError> run_on_fresh_loop(
    std::chrono::steady_clock::duration limit, std::string_view timeout_text,
    const std::function<std::expected<void, DialogError>(atspi::Loop&)>& op) {
  std::optional<DialogError> failed;
  auto done = atspi::run_with_deadline<std::monostate>(
      limit, timeout_text, [&](atspi::Loop& loop) -> std::expected<std::monostate, std::string> {
        auto r = op(loop);
        if (r) return std::monostate{};
        failed = r.error();
        return std::unexpected(std::move(r.error().message));
      });
  if (done) return {};
  // Once the deadline passed, its text stands for whatever the operation answered.
  if (failed && failed->message == done.error()) return std::unexpected(std::move(*failed));
  return dialog_failure(DialogFailure::timed_out, done.error());
}

}  // namespace vandrelle::desktop::context_dialog
