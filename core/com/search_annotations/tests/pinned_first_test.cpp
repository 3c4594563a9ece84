#include "core/com/search_annotations/pinned_first.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace vandrelle::com::search_annotations {
namespace {

struct Candidate {
  std::uint8_t drive;
  std::uint32_t slot;
  int original;  // position before ordering
};

// Two drives of ten live slots each (6..15, inode = 1000 + slot); drive 1 is a failed scan.
ntfs_cache::CoreData make_core() {
  ntfs_cache::CoreData core;
  for (int d = 0; d < 2; ++d) {
    ntfs_cache::DriveSlots slots(16);
    ntfs_cache::InodeIndex inodes;
    for (std::uint32_t s = 6; s < 16; ++s) {
      slots[s].executable = 0;
      inodes.insert(1000 + s, s);
    }
    core.slots.push_back(std::move(slots));
    core.inode_indexes.push_back(std::move(inodes));
    core.local_flags.push_back(d == 0 ? 1 : 0);
  }
  return core;
}

std::vector<int> scanned_order(std::vector<Candidate> candidates, const ntfs_cache::CoreData& core,
                               std::shared_ptr<const AnnotationState> state, bool pinned_first) {
  std::shared_mutex lock;
  return run_linear_scan(std::move(candidates), pinned_first, lock, core, std::move(state),
                         [](const std::vector<Candidate>& list) {
                           std::vector<int> order;
                           for (const auto& c : list) order.push_back(c.original);
                           return order;
                         });
}

TEST(PinnedFirstTest, PinnedCandidatesLeadInTheirOwnOrder) {
  ntfs_cache::CoreData core = make_core();
  std::vector<Candidate> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({0, static_cast<std::uint32_t>(6 + i), i});
  auto state = std::make_shared<AnnotationState>();
  state->pinned_keys = {{0, 1000 + 6 + 7}, {0, 1000 + 6 + 3}};
  EXPECT_EQ(scanned_order(ten, core, state, true), std::vector<int>({3, 7, 0, 1, 2, 4, 5, 6, 8, 9}));

  // Without the flag, with no pins, or with an empty list, nothing moves.
  std::vector<int> identity(10);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(scanned_order(ten, core, state, false), identity);
  EXPECT_EQ(scanned_order(ten, core, std::make_shared<AnnotationState>(), true), identity);
  EXPECT_TRUE(scanned_order({}, core, state, true).empty());
}

TEST(PinnedFirstTest, StaleCandidatesAreNotPinned) {
  ntfs_cache::CoreData core = make_core();
  auto state = std::make_shared<AnnotationState>();
  state->pinned_keys = {{0, 1007}, {1, 1008}, {0, 1009}};
  core.inode_indexes[0].remove(1009, 9);  // the slot is no longer live
  const std::vector<Candidate> list = {{0, 6, 0}, {1, 8, 1}, {0, 9, 2}, {0, 7, 3}, {5, 7, 4}};
  // Drive 1 failed its scan, slot 9 died, drive 5 does not exist: only (0, 7) leads.
  EXPECT_EQ(scanned_order(list, core, state, true), std::vector<int>({3, 0, 1, 2, 4}));
}

}  // namespace
}  // namespace vandrelle::com::search_annotations
