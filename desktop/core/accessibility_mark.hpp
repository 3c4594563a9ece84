// What survives a crash of the program about the desktop's accessibility switch. Window inspection
// switches org.a11y.Status IsEnabled on when it finds it off, and the program's end switches it off
// again; a program killed or crashed in between ends nothing, and the switch (kept by the desktop's
// settings, across logins) stays on for good. So the program writes a mark when it switches it on
// and removes it when it switches it off; a later start that finds a mark of a run that is no
// longer running knows that the switch was left on by it, and not by the person.
//
// The mark is "accessibility-switched-on" in the user's own state folder (per_user_state_folder),
// holding the switching process's "<pid> <start ticks>". Any thread; the calls do file I/O.
#pragma once

#include <filesystem>

namespace vandrelle::desktop {

inline constexpr const char* kAccessibilityMarkName = "accessibility-switched-on";

// The mark's path in the user's state folder; empty when there is no such folder.
std::filesystem::path accessibility_mark_path();

// Writes the mark for this process (owner-only, replaced whole). False when it cannot be written.
bool write_accessibility_mark(const std::filesystem::path& mark);
// Removes the mark when it is this process's own (a mark of another running instance stays).
void clear_accessibility_mark(const std::filesystem::path& mark);
// True when the mark is there and names no running process: a run of the program that switched the
// switch on and ended without switching it off. A mark that cannot be read counts as such (only
// this program writes it). The caller switches it off and then clears the mark with
// `remove_stale_accessibility_mark`.
bool accessibility_left_on_by_earlier_run(const std::filesystem::path& mark);
void remove_stale_accessibility_mark(const std::filesystem::path& mark);

}  // namespace vandrelle::desktop
