// The calling thread's random engine, for names of temporary files, retry jitter and the like
// (never for secrets).
#pragma once

#include <random>

namespace vandrelle::base {

// Seeded from std::random_device on the thread's first call. The engine lives on the heap: one
// declared thread_local would sit in the static thread-local block that every thread of the
// process gets, and the C library clears at thread start, whether the thread ever draws or not
// (2.5 KB per declaration, and the daemon runs dozens of threads).
std::mt19937_64& thread_random();

}  // namespace vandrelle::base
