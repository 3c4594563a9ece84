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

// Why a desktop file or the folder it goes in could not be settled; `message()` is the line shown.
struct DesktopEntryError {
  enum class Kind : std::uint8_t {
    no_home,                // "neither an absolute XDG_DATA_HOME nor HOME is available"
    home_not_absolute,      // "HOME is not an absolute path: {text}"
    executable_unknown,     // the system's text ({detail}) for the running executable
    executable_not_utf8,    // "executable path is not valid UTF-8: {text}"
    executable_has_equals,  // "executable path cannot be represented in a desktop Exec key because it
                            // contains '=': {text}"
    icon_not_utf8,          // "desktop path is not valid UTF-8: {text}"
    read_failed,            // "failed to read {text}"
    replace_failed,         // "failed to replace {text}: {detail}"
  };
  Kind kind;
  std::string text;    // the path or value concerned
  std::string detail;  // the system's text

  std::string message() const;
};

// XDG_DATA_HOME when absolute, else HOME/.local/share.
std::expected<std::filesystem::path, DesktopEntryError> xdg_data_home();

// APPIMAGE when it names a regular file, else the running executable.
std::expected<std::filesystem::path, DesktopEntryError> standalone_executable();

// The entry text: the eleven lines with the quoted Exec value and the escaped Icon value. Errors for
// an executable path with "=" or that is not UTF-8, and an icon path that is not UTF-8.
std::expected<std::string, DesktopEntryError> desktop_entry_text(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& icon);

// 64-bit FNV-1a with the standard offset basis and prime.
std::uint64_t fnv1a_64(std::string_view bytes);
// "vandrelle-desktop-{16 hex digits}.png".
std::string icon_file_name(std::string_view png_bytes);

// Writes only when the file is missing or holds other bytes; answers whether it wrote.
std::expected<bool, DesktopEntryError> write_if_changed(const std::filesystem::path& path,
                                                        std::string_view bytes);

// A local path from a file URI ("file:///a%20b", "file://localhost/x/") or a plain absolute path;
// none for other hosts, queries, fragments, relative paths, "//" starts and control characters.
std::optional<std::string> file_uri_to_path(std::string_view text);

}  // namespace vandrelle::desktop
