// Which kernel interface follows the trees, and the inotify watch cap. Process-wide settings,
// read when a watcher opens; each starts from the environment:
//   VANDRELLE_WATCHER            "fanotify" or "inotify" forces that backend (no fallback);
//                                anything else (or unset) tries fanotify, then inotify
//   VANDRELLE_INOTIFY_WATCH_CAP  at most this many inotify watches per watcher (0: no cap), a
//                                limit of this process's own that is never raised
#pragma once

#include <cstddef>

namespace vandrelle::watcher {

enum class Backend { automatic, fanotify, inotify };

Backend backend();
void set_backend(Backend backend);

std::size_t inotify_watch_cap();
void set_inotify_watch_cap(std::size_t cap);

// Raises the system's per-user inotify watch limit (doubling it, up to a bound) when this
// process may; true when it is higher now.
bool raise_inotify_watch_limit();

}  // namespace vandrelle::watcher
