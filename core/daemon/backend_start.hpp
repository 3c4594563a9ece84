// The daemon's start sequence after its pre-start: walk every configured drive into the name index,
// publish the index, settle the two ports and serve the HTTP API until the process ends.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace vandrelle::daemon {

// "3.52s", "840ms", "2s", "15µs": the largest unit that gives a whole part of at least 1, as a
// decimal without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Runs until the HTTPS server stops serving (which it does not; the process ends through the
// shutdown route, a relaunch or a signal). Errors are start failures, for the entry to report.
std::expected<void, std::string> backend_start();

}  // namespace vandrelle::daemon
