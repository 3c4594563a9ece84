// Making the program known to the Linux desktop: the hidden desktop entry
// "vandrelle-desktop.desktop" (window class "vandrelle-desktop") with its icon in the user's data
// folder, written only when its bytes change, and the small file and text helpers around it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::desktop {

inline constexpr std::string_view kDesktopEntryName = "vandrelle-desktop.desktop";
inline constexpr std::string_view kBridgeUuid = "vandrelle-dialog@quellmark";

// XDG_DATA_HOME when absolute, else HOME/.local/share; errors "HOME is not an absolute path: {}" and
// "neither an absolute XDG_DATA_HOME nor HOME is available".
std::expected<std::filesystem::path, std::string> xdg_data_home();

// APPIMAGE when it names a regular file, else the running executable.
std::expected<std::filesystem::path, std::string> standalone_executable();

// The entry text: the eleven lines with the quoted Exec value and the escaped Icon value. Errors for
// an executable path with "=" or that is not UTF-8, and an icon path that is not UTF-8.
std::expected<std::string, std::string> desktop_entry_text(const std::filesystem::path& executable,
                                                           const std::filesystem::path& icon);

// 64-bit FNV-1a with the standard offset basis and prime.
std::uint64_t fnv1a_64(std::string_view bytes);
// "vandrelle-desktop-{16 hex digits}.png".
std::string icon_file_name(std::string_view png_bytes);

// Writes only when the file is missing or holds other bytes; answers whether it wrote.
std::expected<bool, std::string> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// A local path from a file URI ("file:///a%20b", "file://localhost/x/") or a plain absolute path;
// none for other hosts, queries, fragments, relative paths, "//" starts and control characters.
std::optional<std::string> file_uri_to_path(std::string_view text);

}  // namespace vandrelle::desktop
