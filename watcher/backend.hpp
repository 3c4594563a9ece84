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

// Raises the per-user inotify watch limit (doubling it, up to 4 Mi) where this process may: that
// of its own user namespace, or in the first namespace the system's (fs.inotify.max_user_watches).
// True when it is higher now; after one refusal it is not tried again.
bool raise_inotify_watch_limit();

}  // namespace vandrelle::watcher
