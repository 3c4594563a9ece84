// The few pieces of the desktop entry format that opening a file needs: which files are entries
// and which are programs, an entry's id, its Exec, Name and Path keys, and the Exec value split
// into arguments with its field codes expanded, never through a shell.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/com/openfile/open_error.hpp"

namespace vandrelle::com::openfile {

struct DesktopEntry {
  std::string exec;
  std::optional<std::string> name;
  std::optional<std::string> path;  // the working folder the entry asks for
};

// A regular file (links followed) whose extension is "desktop" in any ASCII case.
bool is_desktop_entry_file(const std::filesystem::path& path);
// A regular file, not a desktop entry, with an execute bit, starting with "#!" or an ELF or Mach-O
// magic.
bool is_directly_executable(const std::filesystem::path& path);
// The file name without a final ".desktop" (lower case exactly); none when not UTF-8.
std::optional<std::string> desktop_file_id(const std::filesystem::path& path);
// Appends `path` unless an equal path (component by component) is listed.
void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
// The key and value of each line of the "[Desktop Entry]" group of an entry's `text`, in order,
// both trimmed; comments, blank lines and the other groups left out. A localized key keeps its
// "[locale]" ("Name[de]"); values keep their escapes.
std::vector<std::pair<std::string, std::string>> desktop_entry_group(std::string_view text);
// The "[Desktop Entry]" group's Exec (last wins), Name and Path (first wins); the read error's
// text, or "Desktop entry missing Exec".
std::expected<DesktopEntry, OpenError> parse_desktop_entry(const std::filesystem::path& path);
// Splits an Exec value into words (quotes and backslashes as a shell would read them, without
// any expansion) and expands the field codes: %k the entry file, %c the name, %% a percent; every
// other code vanishes, so no file is ever passed through one.
std::vector<std::string> expand_exec_line(std::string_view exec, const std::optional<std::string>& name,
                                          const std::filesystem::path& desktop_file);

}  // namespace vandrelle::com::openfile
