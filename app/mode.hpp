// Mode selection of the one executable, and what the desktop program's own command line asks.
#pragma once

#include <span>
#include <string>

namespace vandrelle::app {

enum class Mode { kDesktop, kDaemon, kClipboardHelper };

// "--vandrelle-clipboard-helper" as the first argument selects the helper. Otherwise the arguments
// after the program name are walked left to right: "--vandrelle-desktop-backend" (exact), "--mode"
// followed by "daemon" (ASCII case ignored; the next argument is consumed either way), or
// "--mode=daemon" (the prefix exact, the value any case) select the daemon; the first such
// argument ends the walk. Anything else is the desktop program.
Mode select_mode(std::span<char* const> argv);

// What the desktop mode's arguments ask before anything is started or written: run the program,
// print the version, print the usage, or refuse (an option this program does not know, or
// "--config" without its path). A person at a terminal expects `--version` and `--help` to answer
// and a mistyped option to be said, not a window and a desktop entry.
struct DesktopArguments {
  enum class Kind { run, version, help, refused };
  Kind kind = Kind::run;
  std::string refusal;  // for `refused`: the line for standard error, without its line end
};

// Known in desktop mode: "--config" / "--config-path" with the path as the next argument or after
// "=", "--mode" with its value (as select_mode reads it), "--version", "--help" and "-h". Arguments
// that are no option (no leading "-") are left to the running instance, which logs them.
DesktopArguments read_desktop_arguments(std::span<char* const> argv);

// "vandrelle {version}" and the usage that names the three modes, each with its line end.
std::string version_text();
std::string usage_text();

}  // namespace vandrelle::app
