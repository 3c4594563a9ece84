#include "desktop/context_chain/dialog_walk.hpp"

#include <future>
#include <memory>
#include <thread>

#include <gio/gio.h>
#include <unistd.h>

#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/active_windows.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/browser_windows.hpp"
#include "desktop/context_dialog/linux/file_manager/identity.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_chain {

using context_dialog::dialog_failure;
using context_dialog::DialogError;
using context_dialog::DialogFailure;

std::expected<WalkedTree, DialogError> walk_accessible_tree(atspi::Loop& loop, atspi::Connection& bus,
                                                            const AccessibleRef& root,
                                                            context_dialog::Deadline deadline) {
  auto walked = context_dialog::walk_levels(loop, bus, root, deadline, kWalkNodeLimit);
  if (!walked) return std::unexpected(walked.error());
  return WalkedTree{std::move(walked->nodes), walked->hit_node_limit};
}

std::expected<std::optional<context_dialog::CapturedFileDialog>, DialogError> find_active_file_dialog(
    context_dialog::Deadline deadline, std::uint64_t own_pid, context_dialog::CaptureTrace* trace) {
  using Found = std::optional<context_dialog::CapturedFileDialog>;
  const auto left = deadline - context_dialog::Clock::now();
  if (left <= context_dialog::Clock::duration::zero())
    return dialog_failure(DialogFailure::timed_out, context_dialog::kRequestTimedOut);
  return context_dialog::run_on_fresh_loop<Found>(
      left, context_dialog::kRequestTimedOut, [&](atspi::Loop& loop) -> std::expected<Found, DialogError> {
        context_dialog::StepClock steps(trace);
        (void)atspi::ensure_accessibility_enabled(loop);
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return context_dialog::accessibility_failure(bus.error());
        steps.done("bus");
        Found found;
        const std::vector<context_dialog::ActiveApplication> apps =
            context_dialog::survey_active_applications(loop, **bus, own_pid);
        steps.done("survey");
        for (const context_dialog::ActiveApplication& app : apps) {
          if (context_dialog::Clock::now() >= deadline)
            return dialog_failure(DialogFailure::timed_out, context_dialog::kRequestTimedOut);
          // A file manager's own browsing window is no file dialog: when every frame of the process
          // is one of those, by the file manager's own count, it is not walked to find that out.
          std::optional<std::size_t> browsers;
          if (const auto kind = context_dialog::file_manager_identity_of(app.name, app.pid))
            browsers = context_dialog::browser_window_count(*kind, app.pid, deadline);
          steps.done("windows");
          for (const context_dialog::ActiveWindow& window : app.active) {
            if (browsers == app.frames && window.role == context_dialog::kRoleFrame) continue;
            auto walked = walk_accessible_tree(loop, **bus, window.window, deadline);
            steps.done("walk");
            if (!walked) return std::unexpected(walked.error());
            switch (context_dialog::classify_walked_window(walked->nodes, walked->hit_node_limit)) {
              case context_dialog::WalkedWindow::not_a_dialog:
                continue;
              case context_dialog::WalkedWindow::too_large:
                return dialog_failure(DialogFailure::unsupported, context_dialog::kTreeTooLarge);
              case context_dialog::WalkedWindow::file_dialog:
                break;
            }
            if (found) return dialog_failure(DialogFailure::ambiguous, kSecondDialog);
            auto title = loop.get_property((*bus)->get(), window.window.bus_name, window.window.path,
                                           atspi::kAccessible, "Name");
            loop.wait();
            found =
                context_dialog::CapturedFileDialog{window.window.key(), atspi::string_of(*title), app.pid};
          }
        }
        return found;
      });
}

namespace {

// The folders open in file managers, read on a thread of its own beside the search for a dialog,
// which needs them only once it has found one; the answer may be left unread, as the read ends by
// the deadline. Without a thread to spare it is read here.
std::shared_future<std::expected<context_dialog::FileManagerLocations, DialogError>> read_locations_beside(
    context_dialog::Deadline deadline) {
  using Listed = std::expected<context_dialog::FileManagerLocations, DialogError>;
  auto answer = std::make_shared<std::promise<Listed>>();
  std::shared_future<Listed> future = answer->get_future().share();
  const auto read = [answer, deadline] {
    answer->set_value(context_dialog::list_file_manager_locations(deadline));
  };
  try {
    std::thread(read).detach();
  } catch (const std::system_error&) {
    read();
  }
  return future;
}

}  // namespace

void install_dialog_capture() {
  context_dialog::DialogOperations ops = context_dialog::dialog_operations();
  // On a thread of its own: the walks would hold the run time's one thread, which the file-manager
  // window's capture started beside this one needs as well.
  ops.capture_file_dialog = [](context_dialog::Deadline deadline)
      -> context_dialog::Awaited<std::optional<context_dialog::FoundFileDialog>> {
    using Found = std::optional<context_dialog::FoundFileDialog>;
    co_return co_await context_dialog::run_beside<Found>([deadline]() -> std::expected<Found, DialogError> {
      const auto locations = read_locations_beside(deadline);
      context_dialog::CaptureTrace trace;
      // Logged however the search ends: where a key press's time before the context goes.
      struct LogAtEnd {
        const context_dialog::CaptureTrace& trace;
        ~LogAtEnd() { desktop_log("[CTX-CAPTURE] file dialog " + context_dialog::trace_text(trace)); }
      } log_at_end{trace};
      auto dialog = find_active_file_dialog(deadline, static_cast<std::uint64_t>(::getpid()), &trace);
      if (!dialog) return std::unexpected(dialog.error());
      if (!*dialog) return Found();
      context_dialog::StepClock steps(&trace);
      auto listed = locations.get();
      steps.done("locations_wait");
      if (!listed) return std::unexpected(listed.error());
      return context_dialog::FoundFileDialog{std::move(**dialog), std::move(*listed)};
    });
  };
  context_dialog::set_dialog_operations(std::move(ops));
}

}  // namespace vandrelle::desktop::context_chain
