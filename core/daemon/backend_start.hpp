// The daemon's start sequence after its pre-start: walk every configured drive into the name index,
// publish the index, settle the two ports and serve the HTTP API until the process ends.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/daemon/daemon_stop.hpp"

namespace vandrelle::daemon {

// "3.52s", "840ms", "2s", "15µs": the largest unit that gives a whole part of at least 1, as a
// decimal without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Runs until the HTTPS server stops serving (which it does not; the process ends through the
// shutdown route, a relaunch or a signal). A stop is a start failure, or a port change that could
// not be stored or relaunched (its lines said already), for the entry to act on.
std::expected<void, DaemonStop> backend_start();

}  // namespace vandrelle::daemon
