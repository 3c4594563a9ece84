// Mode selection of the one executable.
#pragma once

#include <span>

namespace vandrelle::app {

enum class Mode { kDesktop, kDaemon, kClipboardHelper };

// "--vandrelle-clipboard-helper" as the first argument selects the helper. Otherwise the arguments
// after the program name are walked left to right: "--vandrelle-desktop-backend" (exact), "--mode"
// followed by "daemon" (ASCII case ignored; the next argument is consumed either way), or
// "--mode=daemon" (the prefix exact, the value any case) select the daemon; the first such
// argument ends the walk. Anything else is the desktop program.
Mode select_mode(std::span<char* const> argv);

}  // namespace vandrelle::app
