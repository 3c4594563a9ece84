/*
 * Keeps a sorted map of paths and the pools drawn from it in step, so that a path stands in the
 * pool of its kind exactly as long as it stands in the map. add() and forget() are the two places
 * that change both; remove(), move() and resync() are built on them. What is on disk enters
 * through resync() and read_disk(), which pass each entry to add() just as a simulated operation
 * would. The linked marks are a separate pool that forget() clears, so whoever re-adds a path must
 * restore its mark.
 */
#include "core/ntfs_cache/testing/fs_tree_model.hpp"

#include <algorithm>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace vandrelle::ntfs_cache::testing {

void PathPool::add(const std::string& path) {
  // A second copy in items_ would have no position of its own in index_, and remove() could then
  // drop only one of the two.
  if (index_.contains(path)) return;
  index_.emplace(path, items_.size());
  items_.push_back(path);
}

bool PathPool::remove(const std::string& path) {
  const auto it = index_.find(path);
  if (it == index_.end()) return false;
  const std::size_t pos = it->second;
  index_.erase(it);
  // With members a, b, c, removing a moves c to position 0 and leaves c, b. The last member needs
  // no move; writing index_ for it would bring back the key just erased.
  if (pos + 1 != items_.size()) {
    items_[pos] = std::move(items_.back());
    index_[items_[pos]] = pos;
  }
  items_.pop_back();
  return true;
}

std::string parent_path_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Without a slash, rfind() gives npos and npos + 1 wraps to 0, so the whole text is returned.
std::string base_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

FsTreeModel::FsTreeModel(std::vector<std::string> roots)
    : roots_(std::move(roots)), root_dirs_(roots_.size()) {}

std::optional<EntryKind> FsTreeModel::kind(const std::string& path) const {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t FsTreeModel::root_of(const std::string& path) const {
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    const std::string& root = roots_[r];
    // The byte after the root must be a slash, so "/t/r01/x" does not count as below "/t/r0". The
    // root "/" already ends in its slash and skips that test.
    if (path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/'))
      return r;
  }
  return kNoRoot;
}

int FsTreeModel::depth(const std::string& path) const {
  const std::size_t r = root_of(path);
  if (r == kNoRoot) return 0;
  // Counting starts at the slash that follows the root: for root "/t/r0", "/t/r0/a/x" leaves
  // "/a/x" and gives 2.
  const std::size_t from = roots_[r] == "/" ? 0 : roots_[r].size();
  return static_cast<int>(std::count(path.begin() + static_cast<std::ptrdiff_t>(from), path.end(), '/'));
}

// The entries strictly below `dir` form one range of the map: they start with dir + "/", and
// "0" is the byte after "/", so no sibling such as "dir-x" or "dir.x" falls inside it.
std::vector<std::string> FsTreeModel::subtree(const std::string& path) const {
  std::vector<std::string> out;
  if (entries_.contains(path)) out.push_back(path);
  const auto end = entries_.lower_bound(path + "0");
  for (auto it = entries_.lower_bound(path + "/"); it != end; ++it) out.push_back(it->first);
  return out;
}

int FsTreeModel::height(const std::string& dir) const {
  const auto base = static_cast<int>(std::count(dir.begin(), dir.end(), '/'));
  int h = 0;
  const auto end = entries_.lower_bound(dir + "0");
  for (auto it = entries_.lower_bound(dir + "/"); it != end; ++it) {
    // For dir "/t/r0/a" the base is 3 slashes; "/t/r0/a/b/c" has 5 and so lies 2 levels down.
    h = std::max(h, static_cast<int>(std::count(it->first.begin(), it->first.end(), '/')) - base);
  }
  return h;
}

std::size_t FsTreeModel::count_below(const std::string& dir) const {
  return static_cast<std::size_t>(
      std::distance(entries_.lower_bound(dir + "/"), entries_.lower_bound(dir + "0")));
}

void FsTreeModel::forget(const std::string& path) {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return;
  switch (it->second) {
    case EntryKind::kFile:
      files_.remove(path);
      break;
    case EntryKind::kSymlink:
      links_.remove(path);
      break;
    case EntryKind::kDir:
      dirs_.remove(path);
      // A folder sits in dirs_ and in the pool of its root; both must lose it together.
      if (const std::size_t r = root_of(path); r != kNoRoot) root_dirs_[r].remove(path);
      break;
  }
  linked_.remove(path);
  entries_.erase(it);
}

void FsTreeModel::add(const std::string& path, EntryKind kind) {
  if (root_of(path) == kNoRoot) return;  // the roots themselves and paths outside them
  if (entries_.contains(path)) remove(path);
  entries_.emplace(path, kind);
  switch (kind) {
    case EntryKind::kFile:
      files_.add(path);
      break;
    case EntryKind::kSymlink:
      links_.add(path);
      break;
    case EntryKind::kDir:
      dirs_.add(path);
      root_dirs_[root_of(path)].add(path);
      break;
  }
}

void FsTreeModel::remove(const std::string& path) {
  // Deepest first is not needed: forget() touches one entry at a time.
  for (const std::string& p : subtree(path)) forget(p);
}

void FsTreeModel::move(const std::string& from, const std::string& to) {
  struct Moved {
    std::string path;
    EntryKind kind;
    bool linked;
  };
  std::vector<Moved> moved;
  // Kinds and linked marks are copied out first, because the removals below erase them. Moving
  // /r/a to /r/b turns /r/a/x into /r/b/x by swapping the prefix.
  for (std::string& p : subtree(from)) {
    const EntryKind k = entries_.at(p);
    const bool l = linked_.contains(p);
    moved.push_back({to + p.substr(from.size()), k, l});
  }
  remove(from);
  remove(to);
  for (const Moved& m : moved) {
    add(m.path, m.kind);
    if (m.linked) linked_.add(m.path);
  }
}

void FsTreeModel::mark_linked(const std::string& path) {
  // Symbolic links, folders and unknown paths are ignored here.
  if (kind(path) == EntryKind::kFile) linked_.add(path);
}

void FsTreeModel::resync(std::string dir) {
  struct stat st;
  // lstat() does not follow links, so a link that replaced a folder counts as gone and the climb
  // goes on to its parent. The climb ends at a root without testing the root itself.
  while (root_of(dir) != kNoRoot && !(::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    dir = parent_path_of(dir);
  if (root_of(dir) == kNoRoot && std::find(roots_.begin(), roots_.end(), dir) == roots_.end()) return;
  // Forget the folder's contents (and a stale non-folder record of the folder itself), then make
  // sure the folder and its ancestors are known as folders.
  const auto end = entries_.lower_bound(dir + "0");
  // The paths are copied before any is forgotten, since erasing the current map entry would
  // invalidate the iterator.
  std::vector<std::string> below;
  for (auto it = entries_.lower_bound(dir + "/"); it != end; ++it) below.push_back(it->first);
  for (const std::string& p : below) forget(p);
  for (std::string p = dir; root_of(p) != kNoRoot; p = parent_path_of(p)) {
    if (kind(p) != EntryKind::kDir) add(p, EntryKind::kDir);
  }
  read_disk(dir);
}

void FsTreeModel::read_disk(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir() promises no order, and the order of the add() calls decides the order of the pools.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    // An entry that vanished since the listing is left out. lstat() also keeps the recursion from
    // following links out of the tree or into a loop.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      add(path, EntryKind::kDir);
      read_disk(path);
    } else if (S_ISLNK(st.st_mode)) {
      add(path, EntryKind::kSymlink);
    } else {
      // Whatever is neither folder nor link is recorded as a file. A link count above 1 marks it
      // as linked even if its other names lie outside the roots.
      add(path, EntryKind::kFile);
      if (st.st_nlink > 1) linked_.add(path);
    }
  }
}

}  // namespace vandrelle::ntfs_cache::testing
