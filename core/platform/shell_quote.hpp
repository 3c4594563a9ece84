// Quoting a value for a POSIX shell command line, for the scripts and command lines the program
// writes for /bin/sh (the relaunch line, the update script).
#pragma once

#include <string>
#include <string_view>

namespace vandrelle::platform {

// '' for an empty text; otherwise the text in single quotes with each ' written as '\''. Inside
// single quotes the shell expands nothing, so any byte but the quote itself stands for itself.
std::string shell_single_quote(std::string_view text);

}  // namespace vandrelle::platform
