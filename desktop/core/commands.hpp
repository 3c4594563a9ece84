// The desktop-command dispatcher: a page calls a command by name with one JSON object of named
// snake_case arguments and gets one answer, a value or an error text. Names are compared byte for
// byte; an unknown name is not handled (the shell answers "Command {name} not found"). Arguments
// are decoded in the command's order and the first bad one ends the call with an error that names
// the key and the command; a missing optional argument and JSON null mean the same.
//
// The permission check (command_access.hpp) runs before this; the dispatcher trusts its caller.
// Runs on the main thread; window work goes through the `CommandHost`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/idle.hpp"
#include "desktop/core/main_window_state.hpp"
#include "desktop/core/window_placement.hpp"

namespace vandrelle::desktop {

// The prefix that `open_external_url` admits: the product's web site.
inline constexpr std::string_view kExternalUrlPrefix = "https://vandrelle.example/";

// What the commands need of the windows and the event loop.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  virtual bool window_exists(std::string_view label) = 0;
  virtual void set_always_on_top(std::string_view label, bool on) = 0;
  // Hides through the shell's hide (saves geometry, drops the main action, tells the pages).
  virtual std::expected<void, DesktopError> hide_window(std::string_view label, std::string_view reason) = 0;
  virtual void deliver_main_action(const PendingMainWindowAction& action) = 0;
  // Asks the event loop to end with status 0 (the exit path then runs).
  virtual void request_exit() = 0;
  // The geometry store's work for the two layout commands of the context window.
  virtual std::expected<void, DesktopError> initialize_context_window_geometry(
      bool full, const std::optional<LegacyContextSizes>& legacy) = 0;
  virtual void set_context_window_layout_mode(bool full) = 0;
  // Idle release: whether it is switched on, the backend's port (the local page's), and the timer
  // that destroys the hidden main window once its page handed in a checkpoint.
  virtual bool suspend_when_hidden() = 0;
  virtual std::uint16_t local_port() = 0;
  virtual void schedule_main_release(std::uint64_t epoch, Checkpoint checkpoint) = 0;
  // While the account of the program's own daemon has no password: a short-lived token of that
  // account for the first-start page, which sets the first password with it. None otherwise.
  virtual std::optional<std::string> first_start_token() { return std::nullopt; }

  // The task commands. Window work runs on the main thread (where the dispatcher is called and
  // where `post_to_main` jobs run); `run_blocking` runs its work off the main thread. The defaults
  // run everything in place and have no windows.
  virtual void restore_after_context_operation(std::optional<std::string> label, bool always_on_top) {}
  virtual void present_window(std::string_view label) {}
  virtual void present_window_after(std::string_view label, unsigned delay_ms) {}
  virtual void run_blocking(std::function<void()> work) { work(); }
  // A job that cannot be delivered (the loop is gone) is destroyed unrun.
  virtual void post_to_main(std::function<void()> job) { job(); }
};

struct CommandCall {
  std::string name;
  const nlohmann::json* args = nullptr;  // an object, or null for none
  std::string window_label;
  std::string page_url;  // the calling page's current address
};

using CommandAnswer = std::expected<nlohmann::json, DesktopError>;

// None when the name is not one that this build carries out.
std::optional<CommandAnswer> invoke_dispatcher(const CommandCall& call, CommandHost& host);

// The task commands: the context-session commands and the two dropped-file commands. Their work
// runs through `host.run_blocking` and `resolve` is called once, in a `host.post_to_main` job.
// False (and `resolve` untouched) for any other name. `host` outlives every task.
using Resolver = std::function<void(CommandAnswer)>;
bool dispatch_task_command(const CommandCall& call, CommandHost& host, Resolver resolve);

// "Command {name} not found".
std::string not_found_message(std::string_view name);

// The relaunch shell line: "sleep 2 && cd {cwd} && VANDRELLE_LAUNCH_CWD={cwd} {program} >/dev/null
// 2>&1", each value single-quoted for the shell.
std::string relaunch_command_line(std::string_view cwd, std::string_view program);

}  // namespace vandrelle::desktop
