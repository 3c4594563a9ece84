// The end of the current desktop program after its replacement has been started: a detached
// thread sleeps 200 ms (the command's reply still reaches the page and the event loop keeps
// running), then ends the whole process with status 0 at once, without waiting for any thread.
#pragma once

#include <chrono>

namespace vandrelle::desktop::context_dialog {

inline constexpr auto kRelaunchExitDelay = std::chrono::milliseconds(200);

// The thread body: does not return.
[[noreturn]] void delayed_exit_after_relaunch();
// Starts it on a detached thread; false when no thread could be started.
bool start_delayed_exit_after_relaunch();

}  // namespace vandrelle::desktop::context_dialog
