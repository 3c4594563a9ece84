#include "watcher/watch_tree.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace vandrelle::watcher {
namespace {

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// /r (1) / a (2) / b (3) / c (4),  /r / d (5)
class WatchTreeTest : public ::testing::Test {
 protected:
  WatchTreeTest() : tree("/r/") {
    tree.set_root(1);
    EXPECT_EQ(tree.add_child(1, "a", 2), WatchTree::AddResult::added);
    EXPECT_EQ(tree.add_child(2, "b", 3), WatchTree::AddResult::added);
    EXPECT_EQ(tree.add_child(3, "c", 4), WatchTree::AddResult::added);
    EXPECT_EQ(tree.add_child(1, "d", 5), WatchTree::AddResult::added);
  }
  WatchTree tree;
};

TEST_F(WatchTreeTest, PathsFollowFolderMovesWithoutRewriting) {
  EXPECT_EQ(tree.child_path(4, "f.txt"), "/r/a/b/c/f.txt");
  EXPECT_EQ(tree.path_of(1), "/r");  // trailing slash of the root dropped

  // a/b -> d/x: everything below b follows.
  auto replaced = tree.move(2, "b", 5, "x");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->empty());
  EXPECT_EQ(tree.path_of(3), "/r/d/x");
  EXPECT_EQ(tree.child_path(4, "f.txt"), "/r/d/x/c/f.txt");
  EXPECT_EQ(tree.child_wd(2, "b"), std::nullopt);
  EXPECT_EQ(tree.child_wd(5, "x"), 3);

  // Renaming the top folder moves the whole chain again.
  ASSERT_TRUE(tree.move(1, "d", 1, "e"));
  EXPECT_EQ(tree.path_of(4), "/r/e/x/c");
  EXPECT_EQ(tree.move(1, "missing", 1, "z"), std::nullopt);
}

TEST_F(WatchTreeTest, MoveOverFolderDropsTheReplacedSubtree) {
  ASSERT_EQ(tree.add_child(5, "y", 6), WatchTree::AddResult::added);
  auto replaced = tree.move(1, "d", 3, "c");  // d (with y) replaces c
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(sorted(*replaced), (std::vector<int>{4}));
  EXPECT_FALSE(tree.contains(4));
  EXPECT_EQ(tree.path_of(6), "/r/a/b/c/y");
}

TEST_F(WatchTreeTest, RemoveTakesTheWholeSubtree) {
  EXPECT_EQ(sorted(tree.remove_child(1, "a")), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.child_path(3, "x"), std::nullopt);
  EXPECT_TRUE(tree.remove_child(1, "a").empty());
  EXPECT_TRUE(tree.remove(42).empty());
}

// Siblings stay reachable whichever one leaves (first, middle or last of a folder's list), the same
// name under two folders names two folders, and a removed subtree leaves no name behind that a
// later folder could be found under.
TEST_F(WatchTreeTest, SiblingsAndEqualNamesStayApart) {
  ASSERT_EQ(tree.add_child(1, "b", 6), WatchTree::AddResult::added);  // "b" also lives under a
  ASSERT_EQ(tree.add_child(1, "e", 7), WatchTree::AddResult::added);
  ASSERT_EQ(tree.add_child(6, "c", 8), WatchTree::AddResult::added);
  EXPECT_EQ(tree.child_wd(1, "b"), 6);
  EXPECT_EQ(tree.child_wd(2, "b"), 3);
  EXPECT_EQ(tree.path_of(8), "/r/b/c");
  for (const auto& [name, wd] : {std::pair{"b", 6}, std::pair{"a", 2}, std::pair{"e", 7}}) {
    EXPECT_EQ(tree.child_wd(1, name), wd);
    tree.remove_child(1, name);
    EXPECT_EQ(tree.child_wd(1, name), std::nullopt);
  }
  EXPECT_EQ(tree.child_wd(1, "d"), 5);
  EXPECT_EQ(sorted(tree.all()), (std::vector<int>{1, 5}));
  EXPECT_EQ(tree.add_child(1, "a", 9), WatchTree::AddResult::added);
  EXPECT_EQ(tree.child_wd(9, "b"), std::nullopt);
  EXPECT_EQ(tree.add_child(9, "b", 3), WatchTree::AddResult::added);  // a descriptor the kernel reused
  EXPECT_EQ(tree.path_of(3), "/r/a/b");
}

TEST_F(WatchTreeTest, AddReportsKnownDescriptorsAndStaleNames) {
  struct Case {
    int parent;
    const char* name;
    int wd;
    WatchTree::AddResult expect;
  };
  const Case cases[] = {
      {1, "a", 2, WatchTree::AddResult::same},        // already there
      {5, "a", 2, WatchTree::AddResult::elsewhere},   // known under another parent
      {1, "zz", 3, WatchTree::AddResult::elsewhere},  // known under another name
      {99, "a", 7, WatchTree::AddResult::no_parent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree.add_child(c.parent, c.name, c.wd), c.expect) << c.parent << "/" << c.name;
  }
  // A new inode at a filed name: the old folder's watches are stale and reported.
  std::vector<int> dropped;
  EXPECT_EQ(tree.add_child(1, "a", 8, &dropped), WatchTree::AddResult::added);
  EXPECT_EQ(sorted(dropped), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(tree.path_of(8), "/r/a");
}

TEST_F(WatchTreeTest, RelocateRefusesCycles) {
  std::vector<int> dropped;
  EXPECT_FALSE(tree.relocate(2, 4, "a2", &dropped));  // a below its own grandchild
  EXPECT_FALSE(tree.relocate(1, 5, "r", &dropped));   // the root stays the root
  EXPECT_TRUE(tree.relocate(4, 5, "c", &dropped));
  EXPECT_EQ(tree.path_of(4), "/r/d/c");
  EXPECT_EQ(tree.child_wd(3, "c"), std::nullopt);
  EXPECT_TRUE(dropped.empty());
}

TEST(WatchTreeRootTest, SlashRootJoinsWithoutDoubleSlash) {
  WatchTree tree("/");
  tree.set_root(1);
  tree.add_child(1, "home", 2);
  EXPECT_EQ(tree.path_of(1), "/");
  EXPECT_EQ(tree.child_path(1, "etc"), "/etc");
  EXPECT_EQ(tree.child_path(2, "x"), "/home/x");
}

}  // namespace
}  // namespace vandrelle::watcher
