// FsTreeModel: FsScript's picture of the trees below its roots, so that every random operation
// finds its targets without listing the disk.
//
// The model is keyed by absolute path text. Besides the sorted map (for subtree ranges) it keeps
// pools that hand out a uniformly chosen member in constant time. A pool's order depends only on
// the sequence of calls, never on hashing or addresses, so one seed replays one tree.
//
// When the disk and the model may have parted (a failed call), resync() reads one folder again,
// in sorted name order. Not thread-safe; FsScript owns its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrelle::ntfs_cache::testing {

enum class EntryKind : std::uint8_t { kFile, kDir, kSymlink };

// A set of paths with constant-time add, remove and access by position.
class PathPool {
 public:
  void add(const std::string& path);
  // Fills the hole with the last member, so the order stays a function of the calls made.
  bool remove(const std::string& path);
  bool contains(const std::string& path) const { return index_.contains(path); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& at(std::size_t i) const { return items_[i]; }

 private:
  std::vector<std::string> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

class FsTreeModel {
 public:
  static constexpr std::size_t kNoRoot = static_cast<std::size_t>(-1);

  // `roots` are absolute folder paths without a trailing "/", none inside another. The model
  // starts empty; call resync() on each root to read what is already there.
  explicit FsTreeModel(std::vector<std::string> roots);

  const std::vector<std::string>& roots() const { return roots_; }
  std::optional<EntryKind> kind(const std::string& path) const;
  bool exists(const std::string& path) const { return entries_.contains(path); }
  std::size_t size() const { return entries_.size(); }

  // Index of the root a path lies strictly below, or kNoRoot.
  std::size_t root_of(const std::string& path) const;
  // Components below its root: 1 for a root's child; 0 for a root itself.
  int depth(const std::string& path) const;
  // How many levels the deepest entry below a folder lies under it (0 for an empty folder).
  int height(const std::string& dir) const;
  // Number of entries strictly below a folder.
  std::size_t count_below(const std::string& dir) const;

  // Records one entry (replacing what the path held before, with everything below it).
  void add(const std::string& path, EntryKind kind);
  // Forgets an entry and everything below it.
  void remove(const std::string& path);
  // Moves an entry and everything below it to `to`, replacing what `to` held.
  void move(const std::string& from, const std::string& to);
  // Marks a file as one of several hard links: delete operations prefer such files.
  void mark_linked(const std::string& path);
  void unmark_linked(const std::string& path) { linked_.remove(path); }

  // Forgets what is known below `dir` and reads it from disk again, sorted by name. When `dir`
  // is gone, its nearest existing ancestor (at most its root) is read instead.
  void resync(std::string dir);

  const PathPool& files() const { return files_; }    // regular files
  const PathPool& links() const { return links_; }    // symbolic links
  const PathPool& dirs() const { return dirs_; }      // folders below the roots
  const PathPool& linked() const { return linked_; }  // files given a second name
  const PathPool& dirs_in(std::size_t root) const { return root_dirs_[root]; }

 private:
  void forget(const std::string& path);                             // one entry, nothing below it
  std::vector<std::string> subtree(const std::string& path) const;  // path and below, sorted
  void read_disk(const std::string& dir);

  std::vector<std::string> roots_;
  std::map<std::string, EntryKind> entries_;
  PathPool files_, links_, dirs_, linked_;
  std::vector<PathPool> root_dirs_;
};

// The folder part of a path ("/a/b" -> "/a", "/a" -> "/").
std::string parent_path_of(const std::string& path);
// The last component of a path.
std::string base_name_of(const std::string& path);

}  // namespace vandrelle::ntfs_cache::testing
