/*
 * Keeps one record per drive root, added when a setter first names that root, and guards the list
 * with one mutex that the public methods take and at() expects held.
 */
#include "core/ntfs_cache/watch_status.hpp"

#include <algorithm>

namespace vandrelle::ntfs_cache {

// The reference points into the vector, where adding another root may move the elements, so it
// must not outlive the caller's lock.
DriveWatch& WatchStatus::at(const std::string& root) {
  const auto it =
      std::find_if(drives_.begin(), drives_.end(), [&](const DriveWatch& d) { return d.root == root; });
  if (it != drives_.end()) return *it;
  DriveWatch fresh;
  fresh.root = root;
  drives_.push_back(std::move(fresh));
  return drives_.back();
}

void WatchStatus::set_mode(const std::string& root, std::string mode, std::string reason) {
  std::lock_guard lock(mu_);
  DriveWatch& d = at(root);
  d.mode = std::move(mode);
  d.partial = false;
  d.reason = std::move(reason);
}

void WatchStatus::mark_partial(const std::string& root, std::string reason) {
  std::lock_guard lock(mu_);
  DriveWatch& d = at(root);
  // The first reason stands: later calls change nothing until set_mode clears the flag or
  // set_unwatched overwrites the text.
  if (!d.partial) d.reason = std::move(reason);
  d.partial = true;
}

void WatchStatus::set_unwatched(const std::string& root, std::string reason) {
  std::lock_guard lock(mu_);
  DriveWatch& d = at(root);
  d.mode = "none";
  d.partial = true;
  d.reason = std::move(reason);
}

std::vector<DriveWatch> WatchStatus::drives() const {
  std::lock_guard lock(mu_);
  return drives_;
}

bool WatchStatus::partial() const {
  std::lock_guard lock(mu_);
  // False while no drive has been recorded yet.
  return std::any_of(drives_.begin(), drives_.end(), [](const DriveWatch& d) { return d.partial; });
}

}  // namespace vandrelle::ntfs_cache
