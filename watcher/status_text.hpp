// The status texts a watcher reports as events of path type `watcher`. A text is a prefix plus
// the path it concerns; the first letter is the severity the index reads: "s" status (ignored),
// "w" warning, "e" error.
#pragma once

#include <string>
#include <string_view>

namespace vandrelle::watcher::status {

inline constexpr std::string_view kLive = "s/self/live@";              // set-up done
inline constexpr std::string_view kDie = "s/self/die@";                // closing
inline constexpr std::string_view kOverflow = "e/self/overflow@";      // kernel queue overflow
inline constexpr std::string_view kWatchLimit = "e/sys/watch_limit@";  // per-user watch limit hit
inline constexpr std::string_view kNotWatched = "w/sys/not_watched@";  // one folder not watched
inline constexpr std::string_view kRootGone = "w/self/root_gone@";     // root deleted or moved
// Which backend follows the root, right after kLive: the whole file system, or one inotify watch
// per folder because the file system could not be marked (the reason is the associated text).
inline constexpr std::string_view kFanotify = "s/self/fanotify@";
inline constexpr std::string_view kInotify = "w/sys/inotify@";

inline std::string text(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  out += path;
  return out;
}

}  // namespace vandrelle::watcher::status
