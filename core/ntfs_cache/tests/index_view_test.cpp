/*
 * Tests the container that holds a view's ordered drive and slot pairs, in a packed form or a wide
 * one. The container does no sorting: callers supply sorted items or exact positions, and the
 * tests check that the sequence survives each change of form. Which form is in use depends on the
 * largest drive and slot stored.
 */
#include "core/ntfs_cache/index_view.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vandrelle::ntfs_cache {
namespace {

// In the packed form drive bits and slot bits add up to 32. Drives 0 and 1 leave 31 for the slot,
// drive 2 leaves 30 and drive 255 leaves 24. A slot of 16777215 (2^24 - 1) still fits beside drive
// 255, and one more makes the view wide.
TEST(IndexViewTest, SplitRuleChoosesPackedOrWide) {
  struct Case {
    std::vector<ViewEntry> items;
    bool wide;
    std::uint32_t slot_bits;
  };
  const Case cases[] = {
      {{}, false, 31},       {{{1, 2147483647u}}, false, 31}, {{{0, 2147483648u}}, true, 31},
      {{{2, 5}}, false, 30}, {{{255, 16777215u}}, false, 24}, {{{255, 16777216u}}, true, 24},
  };
  for (const Case& c : cases) {
    const IndexView v = IndexView::from_sorted(c.items);
    EXPECT_EQ(v.is_wide(), c.wide);
    EXPECT_EQ(v.slot_bits(), c.slot_bits);
    EXPECT_EQ(v.entries(), c.items);
  }
}

TEST(IndexViewTest, InsertRepacksThenWidensKeepingOrder) {
  IndexView v = IndexView::from_sorted(std::vector<ViewEntry>{{0, 7}, {1, 9}});
  EXPECT_EQ(v.slot_bits(), 31u);
  v.insert_at(1, {2, 5});  // drive 2 needs two drive bits
  EXPECT_FALSE(v.is_wide());
  EXPECT_EQ(v.slot_bits(), 30u);
  EXPECT_EQ(v.entries(), (std::vector<ViewEntry>{{0, 7}, {2, 5}, {1, 9}}));
  // Drive 3 still needs only two bits, so it is the slot, which takes 31 bits, that forces the
  // change.
  v.insert_at(3, {3, 1u << 30});  // does not fit 30 bits: wide
  EXPECT_TRUE(v.is_wide());
  v.remove_at(3);
  EXPECT_TRUE(v.is_wide());  // removals never narrow
  EXPECT_EQ(v.entries(), (std::vector<ViewEntry>{{0, 7}, {2, 5}, {1, 9}}));
}

// Batch positions refer to the view as it was before the call. Entries with the same position keep
// their batch order, and a position equal to the size appends.
TEST(IndexViewTest, BatchInsertAndRemove) {
  for (bool wide : {false, true}) {
    std::vector<ViewEntry> base = {{0, 10}, {0, 11}, {0, 12}};
    if (wide) base.push_back({0, 3000000000u});
    IndexView v = IndexView::from_sorted(base);
    ASSERT_EQ(v.is_wide(), wide);
    const std::vector<PositionedEntry> batch = {
        {0, {1, 1}}, {1, {1, 2}}, {1, {1, 3}}, {3, {1, 4}}, {v.size(), {1, 5}}};
    v.store_entries(batch);
    std::vector<ViewEntry> want = {{1, 1}, {0, 10}, {1, 2}, {1, 3}, {0, 11}, {0, 12}, {1, 4}};
    if (wide) want.push_back({0, 3000000000u});
    want.push_back({1, 5});
    EXPECT_EQ(v.entries(), want);
    const std::vector<std::uint64_t> gone = {0, v.size() - 1};
    v.remove_positions(gone);
    // The last element goes first, so that erasing the front cannot shift it.
    want.erase(want.end() - 1);
    want.erase(want.begin());
    EXPECT_EQ(v.entries(), want);
    v.remove_positions({});
    EXPECT_EQ(v.entries(), want);
  }
}

TEST(IndexViewTest, PositionsOutOfBoundsAreInternalFaults) {
  IndexView v = IndexView::from_sorted(std::vector<ViewEntry>{{0, 6}});
  EXPECT_THROW(v.at(1), std::out_of_range);
  EXPECT_THROW(v.insert_at(2, {0, 1}), std::out_of_range);
  EXPECT_THROW(v.remove_at(1), std::out_of_range);
  // Positions to remove must be strictly ascending, so a repeated one is refused even though it is
  // within bounds.
  const std::vector<std::uint64_t> unordered = {0, 0};
  EXPECT_THROW(v.remove_positions(unordered), std::out_of_range);
  try {
    v.at(5);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index view position out of bounds");
  }
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
