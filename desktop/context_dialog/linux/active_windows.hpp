// The applications on the accessibility bus and their windows that report ACTIVE or FOCUSED, as
// both halves of a key press's capture (the file dialog and the file-manager window) read them.
//
// Every application is asked at once: three rounds of calls (the applications; each one's process,
// name and windows; each window's state and role) whatever their number, so that a desktop with
// thirty programs on the bus costs the capture no more round trips than one with a single program.
// Each call is bounded by 250 ms, so one program that does not answer costs no more than that.
//
// Blocking on the loop it is given; call from a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/records.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr auto kWindowReadLimit = std::chrono::milliseconds(250);
inline constexpr std::uint32_t kRoleFrame = 23;

struct ActiveWindow {
  AccessibleRef window;
  std::uint32_t role = 0;  // 0 when it could not be read
};

struct ActiveApplication {
  AccessibleRef application;
  std::uint32_t pid = 0;
  std::string name;  // as the application reports it, untrimmed
  // All its windows, active or not, in child order.
  std::vector<AccessibleRef> windows;
  // How many of them are frames or of a role that could not be read: a file manager whose own
  // count of browsing windows (all frames) is this many has no other frame, such as a file dialog
  // that calls itself one, while its popups and lists do not count.
  std::size_t frames = 0;
  // Its windows reporting ACTIVE or FOCUSED, in child order; a window whose state could not be
  // read counts as not active.
  std::vector<ActiveWindow> active;
};

// The window a context key was pressed over, as the window system tells it. While the key is held
// its grab takes the keyboard focus from that window, and a GTK window then reports itself neither
// ACTIVE nor FOCUSED on the accessibility bus: a press that is read before the key is let go would
// find no active window at all. The survey takes this window's process and title instead then.
struct KeyPressWindow {
  std::uint64_t pid = 0;
  std::string title;
};

// Holds the window of the press being captured, for the surveys of that capture on any thread;
// the last one made wins while two presses overlap, and each clears only its own.
class KeyPressWindowScope {
 public:
  explicit KeyPressWindowScope(std::optional<KeyPressWindow> window);
  ~KeyPressWindowScope();
  KeyPressWindowScope(const KeyPressWindowScope&) = delete;
  KeyPressWindowScope& operator=(const KeyPressWindowScope&) = delete;

 private:
  std::uint64_t generation_ = 0;
};

// The applications of other processes than `own_pid` that have at least one active window, in the
// registry's order. An application whose bus name is no valid name or whose process cannot be
// told is left out, and so is the shell ("gnome-shell"), whose panel reports itself active.
// While a key press is captured, the application of the pressed-over window's process that reports
// no active window has its windows named like that window taken as active.
std::vector<ActiveApplication> survey_active_applications(atspi::Loop& loop, atspi::Connection& bus,
                                                          std::uint64_t own_pid);

}  // namespace vandrelle::desktop::context_dialog
