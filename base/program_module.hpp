// The program's modules: parts that bring large libraries with them (the desktop program, the
// desktop toolkit, text recognition) are built as shared objects that a process loads only when it
// first needs them, so a process that never does (a daemon in a folder sync) never maps them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::base {

// Why a module could not be had: one line.
struct ModuleError {
  std::string message;
};

// Where the module `name` may lie, in order: beside the executable (a build tree), then the install
// tree's library folder (<prefix>/bin/vandrelle and <prefix>/lib/vandrelle/<name>).
std::vector<std::filesystem::path> program_module_places(const std::filesystem::path& executable,
                                                         std::string_view name);

// Loads the module `name` from the first place of this process's executable that has it, bound at
// once and kept to itself (its names never answer another library's calls), and gives the address
// of its function `entry`. Errors, one line each: "cannot load <path>: <loader's reason>",
// "<path> has no <entry>", "no <name> in <folder> or <folder>". A module once loaded stays for the
// process's life.
std::expected<void*, ModuleError> open_program_module(std::string_view name, const char* entry);

}  // namespace vandrelle::base
