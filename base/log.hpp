// The process-wide log hook: every diagnostic line of every module goes through here.
//
// Library code never writes to standard output or standard error itself; it calls log() with a
// level, a target (the module that speaks: "index", "textrix::directory", ...) and the finished
// text of one line (no newline). The program installs one hook at start (the daemon sends its lines
// to the console and to its native log file); until then, and after reset_log_hook(), the console
// hook runs: "info" lines go to standard output, "notice", "warning" and "error" lines to standard
// error, whole lines written and flushed at once, "debug" lines nowhere.
//
// Thread-safe: log() may be called from any thread, also while the hook is being replaced; the
// hook in force when a line starts receives the whole line. Hooks must not call set_log_hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vandrelle::base {

enum class LogLevel : std::uint8_t {
  debug,    // details for a developer; dropped unless a hook asks for them
  info,     // what the program reports as it works (standard output)
  notice,   // a message for the person running the program (standard error)
  warning,  // something went wrong and was worked around (standard error)
  error,    // something failed (standard error)
};

struct LogLine {
  LogLevel level;
  std::string_view target;
  std::string_view text;
};

using LogHook = std::function<void(const LogLine&)>;

// Installs `hook` for every later line at `min_level` or above; lines below it are dropped before
// they are formatted (see log_enabled). An empty hook drops every line.
void set_log_hook(LogHook hook, LogLevel min_level = LogLevel::info);
// Back to the console hook at LogLevel::info.
void reset_log_hook();

// True when a line at `level` would reach the hook: callers test it before formatting a costly line.
bool log_enabled(LogLevel level);

// Hands one line to the hook in force.
void log(LogLevel level, std::string_view target, std::string_view text);

// The console hook: standard output for debug and info, standard error for the rest, "text\n"
// written whole, then flushed. A line that comes while another thread writes to the same stream is
// written by that thread, together with the other lines that came meanwhile, right after its
// current write: the call then returns before its line is out.
void write_to_console(const LogLine& line);

}  // namespace vandrelle::base
