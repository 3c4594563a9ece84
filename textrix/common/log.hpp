// The engine's logging seam. Library code never prints; it hands each line to a process-wide sink
// that the embedding program installs (the daemon routes it into its own logger). Without a sink
// lines are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace textrix {

enum class LogLevel { Debug, Info, Warn, Error };

// target: the module path of the caller (e.g. "textrix::directory"); message: the finished text.
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Replaces the sink (an empty function drops every line). Thread-safe.
void set_log_sink(LogSink sink);

// Sends one line to the sink. Thread-safe; the sink may be called from any engine thread.
void log_line(LogLevel level, std::string_view target, std::string_view message);

}  // namespace textrix
