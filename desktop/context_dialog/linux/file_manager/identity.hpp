// Which file manager a window belongs to. A window is taken for GNOME Files or Dolphin only when
// the name its application gives on the accessibility bus and the program its process runs
// ("/proc/PID/exe") agree: any program can call itself "nautilus", and a path written into the
// wrong window goes wherever that program sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::desktop::context_dialog {

// "nautilus" or "dolphin" when the application name and the executable's file name agree.
std::optional<std::string> file_manager_identity(std::string_view application_name,
                                                 std::string_view executable_path);
// The same for a running process, its executable read from "/proc/PID/exe"; none when unreadable.
std::optional<std::string> file_manager_identity_of(std::string_view application_name, std::uint32_t pid);

}  // namespace vandrelle::desktop::context_dialog
