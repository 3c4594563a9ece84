// The desktop program's fixed description of itself: identity, package description, the default
// window icon and the boot page that a window shows until the local server answers. Every value
// is a constant of the program; nothing is read from a file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vandrelle::desktop {

inline constexpr std::string_view kProductName = "Vandrelle";
inline constexpr std::string_view kProductVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.quellmark.vandrelle";
// What window managers and the desktop portal see (WM_CLASS, the GLib program name).
inline constexpr std::string_view kProgramName = "vandrelle-desktop";
inline constexpr std::string_view kPackageDescription = "Vandrelle Desktop";

// The boot page ("/index.html" of the program's own scheme): title, spinner, the administrator
// password hint, and a poll of "http://127.0.0.1:{window.__VANDRELLE_PORT__}/api/ver" 300 ms after
// load and 250 ms after each failure, replacing itself with "/" of that address at the first 2xx.
std::string_view boot_page_html();

// The 32 x 32 logo, RGBA with straight alpha, rows top to bottom (4,096 bytes).
inline constexpr int kIconSize = 32;
std::span<const std::uint8_t> default_window_icon_rgba();
// The same logo drawn at `size` x `size` pixels (the desktop entry's icon is 128).
std::vector<std::uint8_t> logo_rgba(int size);

}  // namespace vandrelle::desktop
