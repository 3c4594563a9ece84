// The folders a watcher holds inotify watches on, as a tree keyed by watch descriptor.
//
// inotify names an event by (watch descriptor of the folder, entry name). The tree turns that
// into a path. Each folder stores only its own name and its parent, so renaming a folder is one
// re-link and every folder below it reports its new path at once; nothing is rewritten. A tree
// holds one node per watched folder of a drive (tens of thousands), so a node is kept small: its
// children are a linked list, and one table for the whole tree finds a child by (parent, name).
//
// Not thread-safe: owned by one watcher thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrelle::watcher {

class WatchTree {
 public:
  enum class AddResult {
    added,      // new folder
    same,       // this watch descriptor is already this folder (nothing changed)
    elsewhere,  // this watch descriptor is already a folder at another place (not moved)
    no_parent,  // `parent_wd` is not filed
  };

  // `root_path` is the text every reported path starts with; trailing slashes are dropped (a
  // lone "/" stays).
  explicit WatchTree(std::string root_path);
  ~WatchTree();
  WatchTree(const WatchTree&) = delete;
  WatchTree& operator=(const WatchTree&) = delete;

  const std::string& root_path() const { return root_path_; }
  // Sets the root folder's watch descriptor. Call once, before any child is added.
  void set_root(int wd);
  std::optional<int> root_wd() const;

  // Files the folder `name` below the folder `parent_wd` under `wd`. A different folder already
  // filed at that name (a stale watch) is dropped first; its descriptors go to `dropped`.
  AddResult add_child(int parent_wd, std::string_view name, int wd, std::vector<int>* dropped = nullptr);

  bool contains(int wd) const { return nodes_.contains(wd); }
  std::size_t size() const { return nodes_.size(); }

  // Path of the folder, or absent when `wd` is not filed.
  std::optional<std::string> path_of(int wd) const;
  // Path of entry `name` in folder `wd` ("" name gives the folder itself), absent when not filed.
  std::optional<std::string> child_path(int wd, std::string_view name) const;
  std::optional<int> child_wd(int parent_wd, std::string_view name) const;

  // Moves folder `old_name` of `old_parent` to `new_name` of `new_parent`, with everything below.
  // A folder filed at the target is replaced: its descriptors (and those below) are returned so
  // the caller can drop the watches. Returns absent when the source is not filed.
  std::optional<std::vector<int>> move(int old_parent, std::string_view old_name, int new_parent,
                                       std::string_view new_name);

  // Files the already filed folder `wd` (with everything below it) as `name` of `parent_wd`,
  // replacing a folder filed there (its descriptors go to `dropped`). Refused (false) when either
  // is not filed or `parent_wd` lies inside `wd`, which would make a cycle.
  bool relocate(int wd, int parent_wd, std::string_view name, std::vector<int>* dropped);

  // Unfiles folder `name` of `parent_wd` (or folder `wd`) with everything below it and returns
  // the descriptors removed, deepest last; empty when nothing was filed.
  std::vector<int> remove_child(int parent_wd, std::string_view name);
  std::vector<int> remove(int wd);

  // Every filed descriptor (root included), in no fixed order.
  std::vector<int> all() const;

 private:
  struct Node;
  struct ChildIndex;
  Node* find(int wd) const;
  Node* find_child(const Node* parent, std::string_view name) const;
  void link(Node* parent, Node* node);
  void unlink(Node* node);
  void append_path(const Node* node, std::string& out) const;
  std::vector<int> unfile(Node* node);

  std::string root_path_;
  Node* root_ = nullptr;
  // Owns every node; the child lists and `children_` hold plain pointers into this map.
  std::unordered_map<int, std::unique_ptr<Node>> nodes_;
  std::unique_ptr<ChildIndex> children_;  // every node but the root, by (parent, name)
};

}  // namespace vandrelle::watcher
