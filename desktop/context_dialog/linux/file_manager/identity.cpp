/*
 * Names a window's file manager only when the application's own name, in any ASCII case, and the
 * file name of its executable point to the same program; any doubt gives no identity.
 */
#include "desktop/context_dialog/linux/file_manager/identity.hpp"

#include <filesystem>
#include <string>

#include "base/text_case.hpp"

namespace vandrelle::desktop::context_dialog {

std::optional<std::string> file_manager_identity(std::string_view application_name,
                                                 std::string_view executable_path) {
  const std::string name = base::ascii_lower(application_name);
  // A replaced executable shows as "… (deleted)": still the same program for this check.
  std::string_view exe = executable_path;
  // The kernel's suffix is 10 bytes with its leading space; left on, "dolphin (deleted)" would not
  // equal "dolphin".
  if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
  const std::string program = std::filesystem::path(exe).filename().string();
  if ((name == "nautilus" || name == "org.gnome.nautilus") && program == "nautilus") return "nautilus";
  if ((name == "dolphin" || name == "org.kde.dolphin") && program == "dolphin") return "dolphin";
  return std::nullopt;
}

std::optional<std::string> file_manager_identity_of(std::string_view application_name, std::uint32_t pid) {
  // Process 0 stands for no known process. An unreadable link, as for another user's process, also
  // ends without an identity.
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return file_manager_identity(application_name, exe.string());
}

}  // namespace vandrelle::desktop::context_dialog
