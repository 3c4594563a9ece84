// Handing freed memory back to the system after a burst of allocation.
//
// The allocator keeps pages that were freed for reuse, so a single costly request (a search that
// compiles a large pattern set on every core) can leave the process hundreds of megabytes larger
// for a long while. Library code that knows such a burst just ended calls release_free_memory();
// how memory is released depends on the allocator the program links, so the program installs the
// way at start. Until then the call does nothing.
//
// Thread-safe. Calls closer together than the minimum interval are dropped, so callers need not
// count: the release walks every arena and is far too costly to run per request.
#pragma once

#include <chrono>

namespace vandrelle::base {

// Returns the allocator's unused pages to the system; must be safe on any thread.
using MemoryReleaser = void (*)();

// Installs `releaser` (null: none) and the least time between two releases.
void set_memory_releaser(MemoryReleaser releaser,
                         std::chrono::milliseconds min_interval = std::chrono::milliseconds(200));

// Runs the releaser unless one ran within the minimum interval. True when it ran.
bool release_free_memory();

}  // namespace vandrelle::base
