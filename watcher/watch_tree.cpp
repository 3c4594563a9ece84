/*
 * Keeps the watched folders as linked nodes and turns a watch descriptor plus an entry name into a
 * path by walking up to the root. Three structures must agree: the map that owns the nodes, the
 * sibling lists, and the index by parent and name. Linking and unlinking change the last two
 * together, and unfiling a subtree clears all three. Adding, moving and relocating can each
 * displace a folder already filed at the target name, and hand its descriptors back so that the
 * caller can drop those watches.
 */
#include "watcher/watch_tree.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace vandrelle::watcher {

struct WatchTree::Node {
  int wd = -1;
  Node* parent = nullptr;  // null for the root
  Node* first_child = nullptr;
  Node* prev_sibling = nullptr;
  Node* next_sibling = nullptr;
  std::string name;  // empty for the root
};

namespace {

// Lookup key that borrows the name, so a search needs neither a Node nor a string copy.
struct ChildKey {
  const void* parent;
  std::string_view name;
};

}  // namespace

// A node is filed under its parent and name, which must not change while it is filed.
struct WatchTree::ChildIndex {
  struct Hash {
    using is_transparent = void;
    // Mixes in the parent so that equal names in different folders, such as many "src", do not all
    // share one hash.
    std::size_t operator()(const ChildKey& key) const {
      return std::hash<std::string_view>()(key.name) ^
             (std::hash<const void*>()(key.parent) * 0x9e3779b97f4a7c15u);
    }
    // Must hash a node exactly as its key, or lookups by ChildKey would miss filed nodes.
    std::size_t operator()(const Node* node) const { return (*this)(ChildKey{node->parent, node->name}); }
  };
  struct Equal {
    using is_transparent = void;
    static ChildKey key(const ChildKey& k) { return k; }
    static ChildKey key(const Node* node) { return {node->parent, node->name}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const ChildKey x = key(a), y = key(b);
      return x.parent == y.parent && x.name == y.name;
    }
  };
  std::unordered_set<Node*, Hash, Equal> set;
};

WatchTree::WatchTree(std::string root_path)
    : root_path_(std::move(root_path)), children_(std::make_unique<ChildIndex>()) {
  while (root_path_.size() > 1 && root_path_.back() == '/') root_path_.pop_back();
}

WatchTree::~WatchTree() = default;

void WatchTree::set_root(int wd) {
  auto node = std::make_unique<Node>();
  node->wd = wd;
  root_ = node.get();
  nodes_[wd] = std::move(node);
}

std::optional<int> WatchTree::root_wd() const {
  if (root_ == nullptr) return std::nullopt;
  return root_->wd;
}

WatchTree::Node* WatchTree::find(int wd) const {
  auto it = nodes_.find(wd);
  return it == nodes_.end() ? nullptr : it->second.get();
}

WatchTree::Node* WatchTree::find_child(const Node* parent, std::string_view name) const {
  auto it = children_->set.find(ChildKey{parent, name});
  return it == children_->set.end() ? nullptr : *it;
}

// The name must be set before this call, and the parent is set before the insert, because the
// index hashes both. New children go to the front of the list.
void WatchTree::link(Node* parent, Node* node) {
  node->parent = parent;
  node->prev_sibling = nullptr;
  node->next_sibling = parent->first_child;
  if (parent->first_child != nullptr) parent->first_child->prev_sibling = node;
  parent->first_child = node;
  children_->set.insert(node);
}

// Takes the node out of its parent's list and the index but leaves its own children attached, so a
// whole subtree moves with it. Does nothing for the root.
void WatchTree::unlink(Node* node) {
  if (node->parent == nullptr) return;
  // Must come before the parent is cleared: the index finds the entry by hashing parent and name.
  children_->set.erase(node);
  if (node->prev_sibling != nullptr) {
    node->prev_sibling->next_sibling = node->next_sibling;
  } else {
    node->parent->first_child = node->next_sibling;
  }
  if (node->next_sibling != nullptr) node->next_sibling->prev_sibling = node->prev_sibling;
  node->parent = node->prev_sibling = node->next_sibling = nullptr;
}

WatchTree::AddResult WatchTree::add_child(int parent_wd, std::string_view name, int wd,
                                          std::vector<int>* dropped) {
  Node* parent = find(parent_wd);
  if (parent == nullptr) return AddResult::no_parent;
  // Checked before the name, so a descriptor that is already filed changes nothing and drops
  // nothing.
  if (Node* existing = find(wd)) {
    return existing->parent == parent && existing->name == name ? AddResult::same : AddResult::elsewhere;
  }
  // A folder still filed at this name lost its inode to the new one (replaced before its
  // removal event was read); its watch is stale.
  if (Node* stale = find_child(parent, name)) {
    auto gone = unfile(stale);
    if (dropped != nullptr) dropped->insert(dropped->end(), gone.begin(), gone.end());
  }
  auto node = std::make_unique<Node>();
  node->wd = wd;
  node->name = std::string(name);
  link(parent, node.get());
  nodes_[wd] = std::move(node);
  return AddResult::added;
}

void WatchTree::append_path(const Node* node, std::string& out) const {
  if (node->parent == nullptr) {
    out += root_path_;
    return;
  }
  append_path(node->parent, out);
  // With root "/" the slash is already there, so child "a" gives "/a"; with root "/data" one is
  // added, giving "/data/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += node->name;
}

std::optional<std::string> WatchTree::path_of(int wd) const { return child_path(wd, {}); }

std::optional<std::string> WatchTree::child_path(int wd, std::string_view name) const {
  const Node* node = find(wd);
  if (node == nullptr) return std::nullopt;
  std::string out;
  append_path(node, out);
  if (!name.empty()) {
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

std::optional<int> WatchTree::child_wd(int parent_wd, std::string_view name) const {
  const Node* parent = find(parent_wd);
  if (parent == nullptr) return std::nullopt;
  const Node* child = find_child(parent, name);
  if (child == nullptr) return std::nullopt;
  return child->wd;
}

std::optional<std::vector<int>> WatchTree::move(int old_parent, std::string_view old_name, int new_parent,
                                                std::string_view new_name) {
  Node* from = find(old_parent);
  Node* to = find(new_parent);
  if (from == nullptr || to == nullptr) return std::nullopt;
  Node* node = find_child(from, old_name);
  if (node == nullptr) return std::nullopt;
  // The kernel refuses to move a folder below itself, so `to` cannot lie inside `node`.
  unlink(node);
  // The lookup runs after the unlink, so moving a folder onto its own place finds no target and
  // does not unfile the folder itself.
  std::vector<int> replaced;
  if (Node* target = find_child(to, new_name)) replaced = unfile(target);
  node->name = std::string(new_name);
  link(to, node);
  return replaced;
}

bool WatchTree::relocate(int wd, int parent_wd, std::string_view name, std::vector<int>* dropped) {
  Node* node = find(wd);
  Node* parent = find(parent_wd);
  if (node == nullptr || parent == nullptr || node == root_) return false;
  // Walks from the new parent up to the root. Meeting `node`, which includes the case where both
  // descriptors are equal, means the move would close a loop.
  for (const Node* up = parent; up != nullptr; up = up->parent) {
    if (up == node) return false;
  }
  // Detached before the target is dropped: if /a/b is relocated to /a, unfiling the old "a" must
  // not take "b" with it.
  unlink(node);
  if (Node* target = find_child(parent, name)) {
    auto gone = unfile(target);
    if (dropped != nullptr) dropped->insert(dropped->end(), gone.begin(), gone.end());
  }
  node->name = std::string(name);
  link(parent, node);
  return true;
}

// Removes the node and everything below it and frees them, so pointers into the subtree are dead
// afterwards. For the root this empties the tree.
std::vector<int> WatchTree::unfile(Node* node) {
  unlink(node);
  if (node == root_) root_ = nullptr;
  // Breadth-first so the list runs from the top folder down.
  std::vector<int> out;
  // Doubles as the work list: children are appended while the index loop runs, so /a with b and c,
  // and d below b, yields a, then b and c, then d.
  std::vector<Node*> queue{node};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    out.push_back(queue[i]->wd);
    for (Node* child = queue[i]->first_child; child != nullptr; child = child->next_sibling) {
      queue.push_back(child);
    }
  }
  // Below the top folder every node is still filed under its parent.
  for (std::size_t i = 1; i < queue.size(); ++i) children_->set.erase(queue[i]);
  // Freeing comes last, since erasing from the index reads each node's parent and name.
  for (int wd : out) nodes_.erase(wd);
  return out;
}

std::vector<int> WatchTree::remove_child(int parent_wd, std::string_view name) {
  auto wd = child_wd(parent_wd, name);
  return wd ? remove(*wd) : std::vector<int>{};
}

std::vector<int> WatchTree::remove(int wd) {
  Node* node = find(wd);
  return node == nullptr ? std::vector<int>{} : unfile(node);
}

std::vector<int> WatchTree::all() const {
  std::vector<int> out;
  out.reserve(nodes_.size());
  for (const auto& [wd, node] : nodes_) out.push_back(wd);
  return out;
}

}  // namespace vandrelle::watcher
