// Opening a path in the desktop user's session: a desktop entry through the desktop's launchers,
// a program (through the entry that launches it when there is one), anything else through the
// system's openers. Every start goes through the platform's session launch: the user's identity
// and session environment, none of the daemon's own variables.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/com/openfile/open_error.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::openfile {

// The user a path opens for: the real user behind the elevation (not root), else the owner of the
// daemon's runtime folder, else the file's owner (not root); "Unable to resolve non-root user".
std::expected<platform::RealUser, OpenError> resolve_launch_user(const std::filesystem::path& path);

// Opens `path` with its default application; `work_folder` may be empty.
std::expected<void, OpenError> open_with_default_app(const std::filesystem::path& path,
                                                     const std::string& work_folder);
// Runs `path`: a desktop entry or a program is started itself in the work folder; anything else
// is opened. Always for the session user, like an ordinary open.
std::expected<void, OpenError> launch_in_work_folder(const std::filesystem::path& path,
                                                     const std::string& work_folder);

// "gtk-launch" (for a desktop entry), "gio open", "xdg-open", until one exits with status 0.
std::expected<void, OpenError> open_with_system_opener(const std::string& path,
                                                       const std::optional<std::string>& work_folder,
                                                       const std::optional<platform::RealUser>& user);
// "gio launch", then "gtk-launch" with the entry's id.
std::expected<void, OpenError> launch_desktop_entry(const std::filesystem::path& desktop_file,
                                                    const std::optional<platform::RealUser>& user);
// Runs the entry's Exec line itself (no shell), in a transient unit when one can be made.
std::expected<void, OpenError> exec_desktop_entry(const std::filesystem::path& desktop_file,
                                                  const std::optional<std::string>& work_folder,
                                                  const std::optional<platform::RealUser>& user);

}  // namespace vandrelle::com::openfile
