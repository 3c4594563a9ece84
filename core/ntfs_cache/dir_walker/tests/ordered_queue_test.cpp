#include "core/ntfs_cache/dir_walker/ordered_queue.hpp"

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vandrelle::ntfs_cache::dir_walker {
namespace {

TEST(OrderedQueueTest, IndexPathsSortPrefixFirst) {
  const std::vector<std::pair<IndexPath, IndexPath>> less = {
      {{0, 1, 5}, {0, 2}},
      {{0, 2}, {0, 2, 0}},
      {{0}, {0, 0}},
      {{0, 9}, {0, 10}},
  };
  for (const auto& [a, b] : less) {
    EXPECT_LT(a, b);
    EXPECT_FALSE(b < a);
  }
}

TEST(OrderedQueueTest, MatcherFollowsChildCounts) {
  OrderMatcher m;
  m.advance(0);  // a single empty root
  EXPECT_TRUE(m.done());
  EXPECT_TRUE(m.remaining_siblings.empty());

  // [0] has 2 children; [0,0] has 1; then [0,0,0], [0,1].
  OrderMatcher n;
  const std::vector<std::pair<std::uint64_t, IndexPath>> steps = {
      {2, {0, 0}}, {1, {0, 0, 0}}, {0, {0, 1}}, {0, {}}};
  for (const auto& [children, want] : steps) {
    n.advance(children);
    EXPECT_EQ(n.expected_path, want);
  }
}

TEST(OrderedQueueTest, StrictSideHoldsBackALaterSibling) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  OrderedQueue<std::string> q(QueueOrdering::kStrict, stop);
  {
    const auto tx = q.sender();
    // Arrival order: root, its second child, a grandchild under the first, the first child.
    tx.send({{0}, "root", 2});
    tx.send({{0, 1}, "second", 0});
    tx.send({{0, 0, 0}, "grandchild", 0});
    tx.send({{0, 0}, "first", 1});
  }
  std::vector<std::string> got;
  while (auto item = q.next()) got.push_back(item->value);
  EXPECT_EQ(got, (std::vector<std::string>{"root", "first", "grandchild", "second"}));
  EXPECT_EQ(q.pending(), 0);
  EXPECT_FALSE(q.next().has_value());  // stays ended
}

TEST(OrderedQueueTest, RelaxedSideWaitsForPendingWork) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  OrderedQueue<int> q(QueueOrdering::kRelaxed, stop);
  const auto tx = q.sender();
  tx.send({{0, 5}, 5, 0});
  tx.send({{0, 1}, 1, 0});
  ASSERT_EQ(q.next()->value, 1);  // smallest first among what arrived
  ASSERT_EQ(q.next()->value, 5);
  q.mark_done();
  // One request is still counted: the iterator keeps polling until the late send.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send({{0, 2}, 2, 0});
    q.mark_done();
  });
  ASSERT_EQ(q.next()->value, 2);
  late.join();
  q.mark_done();
  EXPECT_EQ(q.pending(), 0);
  EXPECT_FALSE(q.next().has_value());

  // The stop flag ends a relaxed iterator that would otherwise poll forever.
  OrderedQueue<int> r(QueueOrdering::kRelaxed, stop);
  r.sender().send({{0}, 0, 0});
  r.next();
  stop->store(true);
  EXPECT_FALSE(r.next().has_value());
}

// A generated tree: node i has the children listed in kids[i]; the walk must yield the nodes
// in depth-first pre-order whatever the reading threads' delays.
struct Tree {
  std::vector<std::vector<int>> kids;
  std::vector<int> preorder() const {
    std::vector<int> out, stack = {0};
    while (!stack.empty()) {
      const int n = stack.back();
      stack.pop_back();
      out.push_back(n);
      for (auto it = kids[n].rbegin(); it != kids[n].rend(); ++it) stack.push_back(*it);
    }
    return out;
  }
};

Tree random_tree(std::mt19937& rng, int nodes) {
  Tree t;
  t.kids.resize(static_cast<std::size_t>(nodes));
  for (int i = 1; i < nodes; ++i) t.kids[rng() % static_cast<unsigned>(i)].push_back(i);
  return t;
}

TEST(OrderedQueueTest, WalkOrderIsDeterministicUnderRandomDelays) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << "seed=" << seed << " threads=" << threads);
      std::mt19937 rng(seed);
      const Tree tree = random_tree(rng, 400);
      std::vector<unsigned> delay_us(tree.kids.size());
      for (auto& d : delay_us) d = rng() % 200;
      OrderedWalk<int, int> walk(
          0,
          [&](int& node) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us[static_cast<std::size_t>(node)]));
            return std::pair<int, std::vector<int>>(node, tree.kids[static_cast<std::size_t>(node)]);
          },
          static_cast<std::size_t>(threads));
      std::vector<std::thread> pool;
      for (int i = 0; i < threads; ++i)
        pool.emplace_back([&walk, i] { walker_ordered_queue(walk, static_cast<std::size_t>(i)); });
      std::vector<int> got;
      std::vector<IndexPath> paths;
      while (auto item = walk.next_result()) {
        got.push_back(item->value);
        paths.push_back(item->index_path);
      }
      for (auto& t : pool) t.join();
      EXPECT_EQ(got, tree.preorder());
      EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
      EXPECT_FALSE(walk.stopped());
    }
  }
}

TEST(OrderedQueueTest, ConsumerGoneStopsTheWorkers) {
  std::mt19937 rng(9);
  const Tree tree = random_tree(rng, 2000);
  std::atomic<int> reads{0};
  std::atomic<bool> closed{false};
  OrderedWalk<int, int> walk(
      0,
      [&](int& node) {
        ++reads;
        // Everything below the root is read only once the consumer has gone.
        while (node != 0 && !closed.load()) std::this_thread::yield();
        return std::pair<int, std::vector<int>>(node, tree.kids[static_cast<std::size_t>(node)]);
      },
      4);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&walk, i] { walk.work(static_cast<std::size_t>(i)); });
  ASSERT_EQ(walk.next_result()->value, 0);
  walk.close_results();
  closed.store(true);
  for (auto& t : pool) t.join();  // every worker leaves its loop after its current item
  EXPECT_TRUE(walk.stopped());
  EXPECT_LE(reads.load(), 1 + 4);
  EXPECT_FALSE(walk.next_result().has_value());
}

}  // namespace
}  // namespace vandrelle::ntfs_cache::dir_walker
