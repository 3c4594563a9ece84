// The engine's logging seam. Library code never prints; each line goes to the process-wide log
// hook of the base layer (base/log.hpp), which the embedding program installs (the daemon routes it
// into its own logs). The engine's lines carry the base layer's levels: what it reports as it works
// is a notice (on the console standard error, with the warnings and errors, since standard output
// belongs to the program); debug lines are dropped unless the hook asks for them.
#pragma once

#include <string_view>

#include "base/log.hpp"

namespace textrix {

using LogLevel = vandrelle::base::LogLevel;

// Sends one line to the hook. target: the module path of the caller (e.g. "textrix::directory");
// message: the finished text. Thread-safe; the hook may be called from any engine thread.
void log_line(LogLevel level, std::string_view target, std::string_view message);

}  // namespace textrix
