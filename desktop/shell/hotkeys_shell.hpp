// The hot keys in the running desktop program: registration once the event loop is ready (X11
// grabs on a thread of their own), presses moved to the main loop, the window actions, and the
// status answered to the command "get_hotkey_status". Main thread unless said otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vandrelle::desktop::hotkeys {

// Once per process; a second call only logs.
void setup_global_hotkeys();

// The folder of the file manager in front, for current_path rows; runs on a thread of its own.
// Until the file-manager code installs one, there is none and the row acts like default_page.
void set_active_folder_capture(std::function<std::optional<std::string>()> capture);

// The user closed the context-search window: its row's next press opens it again.
void context_window_closed();

// The status record as JSON text (any thread).
std::string hotkey_status_json();

}  // namespace vandrelle::desktop::hotkeys
