// Where the executable finds the desktop program's module, and the one function it calls there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Runs the desktop program with the process's arguments; it ends the process with its status.
extern "C" int vandrelle_run_desktop(int argc, char** argv);

namespace vandrelle::app {

inline constexpr const char* kDesktopModuleName = "vandrelle-desktop.so";
inline constexpr const char* kDesktopEntryName = "vandrelle_run_desktop";

// Beside the executable (a build tree), then the install tree's library folder
// (<prefix>/bin/vandrelle and <prefix>/lib/vandrelle/vandrelle-desktop.so).
std::vector<std::filesystem::path> desktop_module_places(const std::filesystem::path& executable);

// Loads the module from the first place that has it and runs the desktop program; returns only when
// it could not, with the line that says why (without its line end) in `why`.
int run_desktop_module(int argc, char** argv, std::string& why);

}  // namespace vandrelle::app
