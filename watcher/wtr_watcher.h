/* C entry points of the file-system watcher.
 *
 * A watcher follows one folder tree (recursively) and reports every change below it through a
 * callback, one event at a time, on the watcher's own thread. The C shape lets the index bind it
 * through a plain function pointer and an opaque context.
 *
 * Where the process may mark the root's whole file system (fanotify, as root), one mark follows
 * every folder with no per-folder limit. Elsewhere (no right to mark, a file system that refuses
 * the mark or has no file handles) each folder gets an inotify watch of its own, up to the
 * per-user limit, which the watcher raises where the process may (watcher/backend.hpp).
 *
 * Event order is the order in which the kernel saw the changes. A move inside the tree arrives as
 * one rename event (path = old path, associated path = new path); a move out of the tree arrives
 * as a destroy and a move into it as a create. A folder that appears (created or moved in) is
 * watched at once and then listed, and every entry already inside it is reported as a create, so
 * nothing made before its watch took hold is missed; such an entry may be reported twice.
 * Symbolic links are entries, never followed; folders of another file system mounted inside the
 * tree are reported as entries but not watched. Repeated modifies of one path read together are
 * reported once. A rename's old path may never have been reported (the entry moved before its
 * folder was listed); the new path is then to be taken as created.
 *
 * Status events (path type WTR_WATCHER_PATH_WATCHER) carry a text in `path_name`:
 *   "s/self/live@<root>"        the watch tree is set up; live events follow
 *   "s/self/die@<root>"         the last event before close returns
 *   "e/self/overflow@<root>"    the kernel queue overflowed and events were lost; the watcher
 *                               walks the tree again to watch (and report) folders it missed,
 *                               but lost changes to files are not reported again
 *   "e/sys/watch_limit@<path>"  the per-user watch limit was reached at this folder
 *   "w/sys/not_watched@<path>"  this folder could not be watched (permissions, vanished, ...)
 *   "w/self/root_gone@<root>"   the root was deleted or moved away; nothing more is reported
 *   "s/self/fanotify@<root>"    right after "live": the whole file system is followed
 *   "w/sys/inotify@<root>"      right after "live": folders are watched one by one; the
 *                               associated text says why the file system could not be marked
 * Texts starting "w/" are warnings, "e/" errors, "s/" plain status.
 */
#ifndef VANDRELLE_WATCHER_WTR_WATCHER_H
#define VANDRELLE_WATCHER_WTR_WATCHER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What happened to the path. */
enum wtr_watcher_effect_type {
  WTR_WATCHER_EFFECT_RENAME = 0, /* associated_path_name is the new path */
  WTR_WATCHER_EFFECT_MODIFY = 1, /* content, size, times or mode changed */
  WTR_WATCHER_EFFECT_CREATE = 2,
  WTR_WATCHER_EFFECT_DESTROY = 3,
  WTR_WATCHER_EFFECT_OWNER = 4, /* reserved: never produced by this implementation */
  WTR_WATCHER_EFFECT_OTHER = 5  /* status events */
};

/* What kind of entry the path names, as far as the watcher could tell when it saw the event
 * (a destroyed entry that was not a folder is reported as a file). */
enum wtr_watcher_path_type {
  WTR_WATCHER_PATH_DIR = 0,
  WTR_WATCHER_PATH_FILE = 1,
  WTR_WATCHER_PATH_HARD_LINK = 2, /* a created regular file with more than one link */
  WTR_WATCHER_PATH_SYM_LINK = 3,
  WTR_WATCHER_PATH_WATCHER = 4, /* a status event of the watcher itself */
  WTR_WATCHER_PATH_OTHER = 5
};

/* One event. The two texts are NUL-terminated and valid only during the callback. */
struct wtr_watcher_event {
  int64_t effect_time;              /* nanoseconds since 1970-01-01 UTC when the event was read */
  char const* path_name;            /* absolute or root-relative as the root was given */
  char const* associated_path_name; /* new path of a rename, else NULL */
  int8_t effect_type;               /* enum wtr_watcher_effect_type */
  int8_t path_type;                 /* enum wtr_watcher_path_type */
};

typedef void (*wtr_watcher_callback)(struct wtr_watcher_event event, void* context);

/* Starts watching the folder `path` and every folder below it on the same device. Returns when
 * the watches are in place (the first callback, "s/self/live@", may run before it returns).
 * The callback runs on the watcher's thread, one event at a time; `context` is passed through.
 * Returns NULL and sets errno on failure: EINVAL (NULL path or callback), ENOENT/ENOTDIR/EACCES
 * (the root cannot be watched), EMFILE/ENOSPC (inotify limits), ENOMEM. */
void* wtr_watcher_open(char const* path, wtr_watcher_callback callback, void* context);

/* Stops the watcher and frees it. Returns only after the last callback has returned; no callback
 * runs after that. May be called from inside the callback: it then returns at once, and the
 * callback in progress is the last one. Returns false for a NULL handle. */
bool wtr_watcher_close(void* watcher);

#ifdef __cplusplus
}
#endif

#endif /* VANDRELLE_WATCHER_WTR_WATCHER_H */
