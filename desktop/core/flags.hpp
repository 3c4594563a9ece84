// Process-wide intent flags of the desktop program, read and written atomically from any thread.
// They carry decisions between the main loop, the backend thread and the delayed re-checks without
// a lock: a hide on one thread and a re-check on another meet here.
#pragma once

#include <atomic>

namespace vandrelle::desktop {

// The main window is to stay hidden; no delayed re-check may show it.
inline std::atomic<bool> g_main_window_hidden_by_user{false};
// The start-up show has not been confirmed by the user keeping the window focused.
inline std::atomic<bool> g_startup_auto_show_pending{false};
// The local backend answered its version probe; never goes back to false.
inline std::atomic<bool> g_backend_ready{false};
// An exit request of the event loop is to be honoured (tray Exit, relaunch).
inline std::atomic<bool> g_exit_allowed{false};
// The program restarts itself; the backend stays up.
inline std::atomic<bool> g_relaunch_in_progress{false};
// The backend shutdown was sent (once per process).
inline std::atomic<bool> g_backend_shutdown_sent{false};
// This process started the backend daemon itself (only such a daemon is stopped at exit).
inline std::atomic<bool> g_backend_launched_here{false};

}  // namespace vandrelle::desktop
