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

// Runs release_free_memory() on a background thread ("memory-release") once `quiet` has passed
// without another such call, and returns at once. The requests of a burst (a user typing a query)
// then reuse the pages the previous one freed instead of faulting fresh ones in, the burst hands
// its memory back once, after its end, and no request waits for the release.
void release_free_memory_when_quiet(std::chrono::milliseconds quiet = std::chrono::seconds(1));

// Threads that allocate and free mostly short-lived scratch (the folder walk's threads) can opt
// out of the allocator's per-thread cache: a cache refills in batches, which scatters the scratch
// among the objects that outlive it, and the pages they share can then never be handed back. The
// program installs the way its allocator does this; until then the call does nothing.
using ThreadCacheOff = void (*)();
void set_thread_cache_off(ThreadCacheOff off);
// Turns the calling thread's allocation cache off.
void thread_cache_off();

}  // namespace vandrelle::base
