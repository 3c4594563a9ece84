// Showing a path selected in the desktop user's default file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/com/openfile/open_error.hpp"

namespace vandrelle::com::openfile {

// The file manager program for the default folder handler's desktop id, when it takes "--select".
std::optional<std::string_view> file_manager_for_handler(std::string_view handler);

// Starts the user's file manager with the path selected; without a known one (or when it cannot
// start) opens the parent folder. The path is made absolute and canonical and follows "--", so a
// name beginning with "-" is never read as an option.
std::expected<void, OpenError> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace vandrelle::com::openfile
