#include "watcher/watch_tree.hpp"

#include <algorithm>

namespace vandrelle::watcher {

struct WatchTree::Node {
  int wd = -1;
  Node* parent = nullptr;  // null for the root
  std::string name;        // empty for the root
  std::unordered_map<std::string, Node*> children;
};

WatchTree::WatchTree(std::string root_path) : root_path_(std::move(root_path)) {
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

WatchTree::AddResult WatchTree::add_child(int parent_wd, std::string_view name, int wd,
                                          std::vector<int>* dropped) {
  Node* parent = find(parent_wd);
  if (parent == nullptr) return AddResult::no_parent;
  if (Node* existing = find(wd)) {
    return existing->parent == parent && existing->name == name ? AddResult::same : AddResult::elsewhere;
  }
  // A folder still filed at this name lost its inode to the new one (replaced before its
  // removal event was read); its watch is stale.
  if (auto it = parent->children.find(std::string(name)); it != parent->children.end()) {
    auto gone = unfile(it->second);
    if (dropped != nullptr) dropped->insert(dropped->end(), gone.begin(), gone.end());
  }
  auto node = std::make_unique<Node>();
  node->wd = wd;
  node->parent = parent;
  node->name = std::string(name);
  parent->children[node->name] = node.get();
  nodes_[wd] = std::move(node);
  return AddResult::added;
}

void WatchTree::append_path(const Node* node, std::string& out) const {
  if (node->parent == nullptr) {
    out += root_path_;
    return;
  }
  append_path(node->parent, out);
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
  auto it = parent->children.find(std::string(name));
  if (it == parent->children.end()) return std::nullopt;
  return it->second->wd;
}

std::optional<std::vector<int>> WatchTree::move(int old_parent, std::string_view old_name, int new_parent,
                                                std::string_view new_name) {
  Node* from = find(old_parent);
  Node* to = find(new_parent);
  if (from == nullptr || to == nullptr) return std::nullopt;
  auto it = from->children.find(std::string(old_name));
  if (it == from->children.end()) return std::nullopt;
  Node* node = it->second;
  // The kernel refuses to move a folder below itself, so `to` cannot lie inside `node`.
  from->children.erase(it);
  std::vector<int> replaced;
  if (auto target = to->children.find(std::string(new_name)); target != to->children.end()) {
    replaced = unfile(target->second);
  }
  node->parent = to;
  node->name = std::string(new_name);
  to->children[node->name] = node;
  return replaced;
}

bool WatchTree::relocate(int wd, int parent_wd, std::string_view name, std::vector<int>* dropped) {
  Node* node = find(wd);
  Node* parent = find(parent_wd);
  if (node == nullptr || parent == nullptr || node == root_) return false;
  for (const Node* up = parent; up != nullptr; up = up->parent) {
    if (up == node) return false;
  }
  node->parent->children.erase(node->name);
  if (auto target = parent->children.find(std::string(name)); target != parent->children.end()) {
    auto gone = unfile(target->second);
    if (dropped != nullptr) dropped->insert(dropped->end(), gone.begin(), gone.end());
  }
  node->parent = parent;
  node->name = std::string(name);
  parent->children[node->name] = node;
  return true;
}

std::vector<int> WatchTree::unfile(Node* node) {
  if (node->parent != nullptr) node->parent->children.erase(node->name);
  if (node == root_) root_ = nullptr;
  // Breadth-first so the list runs from the top folder down.
  std::vector<int> out;
  std::vector<Node*> queue{node};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    out.push_back(queue[i]->wd);
    for (auto& [name, child] : queue[i]->children) queue.push_back(child);
  }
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
