// Telling a process apart from a later one that was given the same number.
#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace vandrelle::platform {

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), or none
// when there is no such process. A number and its start time name one process for good.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

}  // namespace vandrelle::platform
