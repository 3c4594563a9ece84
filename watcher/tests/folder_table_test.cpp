#include "watcher/folder_table.hpp"

#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vandrelle::watcher {
namespace {

TEST(FolderTableTest, PathsFollowMovesAndEndWithRemovals) {
  FolderTable table;
  table.reset("R");
  table.file("A", "R", "a");
  table.file("B", "A", "b");
  table.file("C", "B", "c");
  table.file("D", "R", "d");

  struct Case {
    const char* handle;
    std::optional<std::string> path;
  };
  const auto expect_paths = [&](std::string_view root_text, std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(table.compose(c.handle, root_text), c.path) << c.handle;
  };
  expect_paths("/r", {{"R", "/r"}, {"A", "/r/a"}, {"C", "/r/a/b/c"}, {"D", "/r/d"}, {"X", std::nullopt}});
  expect_paths("/", {{"R", "/"}, {"B", "/a/b"}});

  // a/b -> d/x: everything below b follows; a second filing of a known handle is a move.
  table.file("B", "D", "x");
  expect_paths("/r", {{"B", "/r/d/x"}, {"C", "/r/d/x/c"}, {"A", "/r/a"}});
  EXPECT_EQ(table.size(), 5u);
  EXPECT_TRUE(table.filed_as("B", "D", "x"));
  EXPECT_FALSE(table.filed_as("B", "A", "b"));  // where it was
  EXPECT_FALSE(table.filed_as("B", "D", "b"));
  EXPECT_FALSE(table.filed_as("X", "D", "x"));

  // d leaves the tree: it and what was below it reach no path, even when its handle comes back,
  // until the folders below are filed again.
  table.erase("D");
  EXPECT_FALSE(table.contains("D"));
  EXPECT_TRUE(table.contains("B"));
  expect_paths("/r", {{"D", std::nullopt}, {"B", std::nullopt}, {"C", std::nullopt}, {"A", "/r/a"}});
  table.file("D", "R", "back");
  expect_paths("/r", {{"D", "/r/back"}, {"B", std::nullopt}});
  EXPECT_FALSE(table.filed_as("B", "D", "x"));  // filed under the folder's earlier life
  table.file("B", "D", "x");
  expect_paths("/r", {{"C", "/r/back/x/c"}});

  // The root is never filed below anything nor removed; a folder under an unknown parent reaches
  // nothing.
  table.file("R", "A", "loop");
  table.erase("R");
  table.file("E", "nobody", "e");
  expect_paths("/r", {{"R", "/r"}, {"A", "/r/a"}, {"E", std::nullopt}});

  table.reset("R2");
  EXPECT_EQ(table.size(), 1u);
  expect_paths("/r", {{"A", std::nullopt}, {"R2", "/r"}});
}

// Random files, moves and removals of many folders (enough removals to squeeze the table several
// times and grow and shrink its lookup table), checked against a plain map that keeps each
// folder's parent by handle and which filing of the parent it was made under.
TEST(FolderTableTest, MatchesAPlainMapThroughManyChanges) {
  struct Node {
    std::string parent;
    int parent_generation = 0;
    std::string name;
    int generation = 0;
  };
  std::map<std::string, Node> model;
  int next_generation = 1;
  const std::string root = std::string("\x01\0\0\0root", 8);
  const auto model_path = [&](std::string handle) -> std::optional<std::string> {
    std::vector<std::string> names;
    std::set<std::string> seen;
    while (handle != root) {
      if (!seen.insert(handle).second) return std::nullopt;  // moves made a loop
      const auto node = model.find(handle);
      if (node == model.end()) return std::nullopt;
      const auto parent = model.find(node->second.parent);
      if (node->second.parent != root &&
          (parent == model.end() || parent->second.generation != node->second.parent_generation))
        return std::nullopt;
      names.push_back(node->second.name);
      handle = node->second.parent;
    }
    std::string out = "/t";
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + *it;
    return out;
  };
  const auto handle_of = [](int n) {
    // Handles of varying length with shared prefixes, as file systems make them.
    std::string h(sizeof(int), '\0');
    h[0] = 1;
    h += std::to_string(n);
    if (n % 3 == 0) h += std::string(12, static_cast<char>(n & 0x7f));
    return h;
  };

  FolderTable table;
  table.reset(root);
  std::mt19937 random(7);
  constexpr int kHandles = 6000;
  for (int step = 0; step < 60000; ++step) {
    const std::string handle = handle_of(static_cast<int>(random() % kHandles));
    const int op = static_cast<int>(random() % 10);
    if (op < 6) {
      // File under the root or a known folder (as the watcher does), or move a known one.
      std::string parent = root;
      if (!model.empty() && random() % 4 != 0) {
        auto it = model.lower_bound(handle_of(static_cast<int>(random() % kHandles)));
        if (it == model.end()) it = model.begin();
        parent = it->first;
      }
      if (parent == handle) continue;
      const std::string name = "n" + std::to_string(random() % 50);
      table.file(handle, parent, name);
      auto [it, inserted] = model.try_emplace(handle);
      if (inserted) it->second.generation = next_generation++;
      it->second.parent = parent;
      it->second.parent_generation = parent == root ? 0 : model[parent].generation;
      it->second.name = name;
    } else {
      table.erase(handle);
      model.erase(handle);
    }
    if (step % 997 == 0 || step > 59000) {
      ASSERT_EQ(table.size(), model.size() + 1) << step;
      for (int n = 0; n < kHandles; n += 7) {
        ASSERT_EQ(table.compose(handle_of(n), "/t"), model_path(handle_of(n))) << step << " " << n;
        ASSERT_EQ(table.contains(handle_of(n)), model.contains(handle_of(n))) << step << " " << n;
        if (const auto node = model.find(handle_of(n)); node != model.end()) {
          const Node& m = node->second;
          const auto parent = model.find(m.parent);
          const bool parent_live =
              m.parent == root || (parent != model.end() && parent->second.generation == m.parent_generation);
          ASSERT_EQ(table.filed_as(handle_of(n), m.parent, m.name), parent_live) << step << " " << n;
          ASSERT_FALSE(table.filed_as(handle_of(n), m.parent, m.name + "x")) << step << " " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vandrelle::watcher
