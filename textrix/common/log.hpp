// The engine's logging seam. Library code never prints; each line goes to the process-wide log
// hook of the base layer (base/log.hpp), which the embedding program installs (the daemon routes it
// into its own logs). Info lines are notices there: on the console they go to standard error, with
// the warnings and errors, since standard output belongs to the program; debug lines are dropped.
#pragma once

#include <string_view>

namespace textrix {

enum class LogLevel { Debug, Info, Warn, Error };

// Sends one line to the hook. target: the module path of the caller (e.g. "textrix::directory");
// message: the finished text. Thread-safe; the hook may be called from any engine thread.
void log_line(LogLevel level, std::string_view target, std::string_view message);

}  // namespace textrix
