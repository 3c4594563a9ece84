// How each local drive is followed for changes, for the status route and the search page: by
// one mark on its whole file system, by one watch per folder, or not at all (the watcher failed
// and is being opened again). Live updates are partial while any drive misses changes: no
// watcher runs for it, or the per-folder watches stopped short of its folders.
//
// Written by the live index's drive tasks, read by the routes; thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vandrelle::ntfs_cache {

struct DriveWatch {
  std::string root;
  std::string mode = "starting";  // "starting", "whole_file_system", "per_folder", "none"
  bool partial = false;           // changes to some entries of this drive are not seen
  std::string reason;             // why the mode is not "whole_file_system", or why it is partial
};

class WatchStatus {
 public:
  // The watcher of `root` runs in `mode`; resets the partial flag (a new watcher starts afresh).
  void set_mode(const std::string& root, std::string mode, std::string reason = {});
  // Some folders of `root` are not watched.
  void mark_partial(const std::string& root, std::string reason);
  // No watcher runs for `root` for now.
  void set_unwatched(const std::string& root, std::string reason);

  std::vector<DriveWatch> drives() const;
  // True when any drive misses changes.
  bool partial() const;

 private:
  DriveWatch& at(const std::string& root);  // REQUIRES(mu_)
  mutable std::mutex mu_;
  std::vector<DriveWatch> drives_;  // GUARDED_BY(mu_)
};

}  // namespace vandrelle::ntfs_cache
