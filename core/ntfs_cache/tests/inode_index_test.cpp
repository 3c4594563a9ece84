/*
 * Tests the two-way mapping between inode numbers and slots. An inode has at most one live slot
 * and a slot at most one inode, so an insert may have to end an older pair on either side. Fixed
 * sequences check single replacements, a long random run compares the index with a pair of hash
 * maps, and the last test reaches the index through the per-drive lookups.
 */
#include "core/ntfs_cache/inode_index.hpp"

#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::ntfs_cache {
namespace {

TEST(InodeIndexTest, MappingsReplaceOnBothSides) {
  InodeIndex idx;
  idx.insert(0, 6);  // inode 0 is an ordinary key
  EXPECT_EQ(idx.slot_of(0), 6u);
  idx.insert(100, 7);
  // Repeating a live pair must not count it twice.
  idx.insert(100, 7);
  EXPECT_EQ(idx.live_count(), 2u);
  idx.insert(100, 8);  // the inode moves: slot 7 stops being live
  EXPECT_EQ(idx.slot_of(100), 8u);
  EXPECT_EQ(idx.inode_of(7), std::nullopt);
  EXPECT_EQ(idx.inode_of(8), 100u);
  idx.insert(200, 8);  // the slot gets another inode: 100 is gone
  EXPECT_EQ(idx.slot_of(100), std::nullopt);
  EXPECT_EQ(idx.slot_of(200), 8u);
  // A removal needs both halves of the pair to match, so a stale inode number cannot drop the
  // slot's present owner.
  EXPECT_FALSE(idx.remove(999, 8));  // wrong inode
  EXPECT_FALSE(idx.remove(200, 5000));
  EXPECT_TRUE(idx.remove(200, 8));
  EXPECT_TRUE(idx.remove(0, 6));
  EXPECT_EQ(idx.live_count(), 0u);
  EXPECT_EQ(idx.inode_of(1u << 30), std::nullopt);
}

TEST(InodeIndexTest, RandomOperationsAgreeWithAMap) {
  // Inode numbers beyond 32 bits whose low halves collide must stay distinct keys, also when
  // the first such number arrives after many small ones are recorded.
  struct Case {
    const char* what;
    std::uint64_t (*inode)(std::mt19937_64&, int step);
  };
  const Case cases[] = {
      {"small", [](std::mt19937_64& r, int) -> std::uint64_t { return r() % 5000; }},
      {"low halves collide",
       [](std::mt19937_64& r, int) -> std::uint64_t { return (r() % 4) << 32 | r() % 1250; }},
      {"wide from step 100000",
       [](std::mt19937_64& r, int step) -> std::uint64_t {
         const std::uint64_t low = r() % 2500;
         return step >= 100000 && r() % 2 == 0 ? (0xFFFFull << 48) | low : low;
       }},
  };
  for (const Case& c : cases) {
    const unsigned seed = 77;
    std::mt19937_64 rng(seed);
    InodeIndex idx;
    // Two maps model the index, one for each direction, and must be kept as exact inverses of each
    // other.
    std::unordered_map<std::uint64_t, std::uint32_t> by_inode;
    std::unordered_map<std::uint32_t, std::uint64_t> by_slot;
    for (int step = 0; step < 200000; ++step) {
      const std::uint64_t inode = c.inode(rng, step);
      const auto slot = static_cast<std::uint32_t>(rng() % 5000);
      if (rng() % 3 != 0) {
        // Both old partners are dropped before the new pair is written. With 100 at slot 7 and 200
        // at slot 8, inserting 100 at slot 8 erases inode 200 here and slot 7 on the next line.
        if (auto it = by_slot.find(slot); it != by_slot.end()) by_inode.erase(it->second);
        if (auto it = by_inode.find(inode); it != by_inode.end()) by_slot.erase(it->second);
        by_inode[inode] = slot;
        by_slot[slot] = inode;
        idx.insert(inode, slot);
      } else {
        // The test with contains comes first because operator[] would add a missing slot with
        // inode 0, which would falsify the model and its final count.
        const bool present = by_slot.contains(slot) && by_slot[slot] == inode;
        ASSERT_EQ(idx.remove(inode, slot), present) << c.what << " step " << step;
        if (present) {
          by_slot.erase(slot);
          by_inode.erase(inode);
        }
      }
    }
    for (const auto& [inode, slot] : by_inode) {
      ASSERT_EQ(idx.slot_of(inode), slot) << c.what;
      ASSERT_EQ(idx.inode_of(slot), inode) << c.what;
    }
    // Absent inodes must stay absent. If only 7 plus a multiple of 2^32 is recorded, a lookup of 7
    // that compared just the low halves would wrongly find it.
    for (std::uint64_t i = 0; i < 5000; ++i) {
      if (!by_inode.contains(i)) {
        ASSERT_EQ(idx.slot_of(i), std::nullopt) << c.what << " inode " << i;
      }
    }
    EXPECT_EQ(idx.live_count(), by_slot.size()) << c.what;
  }
}

TEST(InodeIndexTest, DriveLookupsThroughCoreData) {
  CoreData core;
  // Each drive has its own index, so the vector is sized before use, and drive numbers of 2 and
  // above then answer with no value.
  core.inode_indexes.resize(2);
  core.inode_indexes[1].insert(42, 1000);  // grows the arrays to reach slot 1000
  EXPECT_EQ(inode_to_slot(core, 1, 42), 1000u);
  EXPECT_EQ(is_live_slot(core, 1, 1000), 42u);
  EXPECT_EQ(is_live_slot(core, 1, 999), std::nullopt);  // grown, never recorded
  EXPECT_EQ(inode_to_slot(core, 0, 42), std::nullopt);  // another drive
  EXPECT_EQ(inode_to_slot(core, 2, 42), std::nullopt);  // no such drive
  EXPECT_EQ(is_live_slot(core, 7, 1000), std::nullopt);
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
