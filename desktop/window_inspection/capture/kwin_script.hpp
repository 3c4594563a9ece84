// One-shot KWin scripts: on a KDE Wayland desktop the pointer position and a window's geometry are
// only known to the compositor, so a small script is written, loaded into KWin, run once, and its
// answer received through the Capture method of an object this program serves for that run alone
// on a private session-bus connection. Only the current owner of org.kde.KWin may call it.
//
// Blocking; every D-Bus call is bounded by 350 ms and the wait for the answer by another 350 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::desktop::capture {

inline constexpr std::string_view kDestinationPlaceholder = "VANDRELLE_DESTINATION";
inline constexpr std::string_view kTargetPlaceholder = "VANDRELLE_TARGET";
inline constexpr std::string_view kPointerCapturePath = "/org/vandrelle/PointerCapture";
inline constexpr std::string_view kPointerCaptureInterface = "org.vandrelle.PointerCapture";
inline constexpr std::chrono::milliseconds kKwinCallTimeout{350};

// Reports the cursor position and the active window ("version", "x", "y", "pid", "title",
// "window_id", "bounds" of the client area); sends nothing without both.
extern const std::string_view kPointerScript;
// Finds the window named by the target among all windows and reports its "bounds" (frame),
// "client_bounds" and "title"; an empty object for none, several or a minimised one.
extern const std::string_view kLocateScript;

// The script with every destination placeholder of its own text replaced by the quoted unique name
// and every target placeholder by `target`; text put in is never searched again.
std::string fill_kwin_script(std::string_view script, std::string_view unique_name,
                             std::optional<std::string_view> target = std::nullopt);

// The locate script's target: {"process_id":…,"title":…,"window_id":… or null}, compact.
std::string kwin_locate_target(std::uint64_t pid, std::string_view title,
                               std::optional<std::string_view> window_id);

// Loads the script into KWin, runs it once and returns the text it passed to Capture, or nothing.
// The temporary script file ("vandrelle-pointer-XXXXXX.js", 0600) is gone afterwards on every path.
std::optional<std::string> run_kwin_pointer_script(std::string_view script,
                                                   std::optional<std::string_view> target = std::nullopt);

}  // namespace vandrelle::desktop::capture
