/*
 * Opens the sync state database under a new temporary work root for each test and checks the rules
 * its callers build on. Counters and peer acknowledgements may only rise, entries come back whole
 * and in pages, and a conflict is recorded once. The pruning tests write rows first, then hand
 * over a config and look at what is left, since the config decides which roots and links still
 * count. The last test measures the cost of lookups by content rather than their results alone.
 */
#include "core/com/sync/state_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/sync/text.hpp"

namespace vandrelle::com::sync {
namespace {

// The version pairs are given with dev-b first, and the round-trip test compares whole records, so
// they must come back equal to this. updated_at keeps its default, which does not hold a tombstone
// back from pruning.
EntryRecord entry(std::string root, std::string rel, std::uint64_t generation, bool deleted = false) {
  EntryRecord e;
  e.root_id = std::move(root);
  e.rel_path = std::move(rel);
  e.deleted = deleted;
  e.version = {{"dev-b", 2}, {"dev-a", 1}};
  e.generation = generation;
  return e;
}

class SyncDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before open(), which takes no path of its own.
    set_sync_work_root(tmp_.path());
    auto opened = SyncDb::open();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use db_ without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
  }
  // Declared before db_ and so destroyed after it: the database goes first, its directory last.
  base::testing::TempDir tmp_{"sync-db-"};
  std::optional<SyncDb> db_;
};

TEST_F(SyncDbTest, CountersAndPeerStateOnlyRise) {
  // A root never seen reads as 0 and is no error. next_root_generation returns the value after the
  // step, so the first one handed out is 1.
  EXPECT_EQ(*db_->read_root_generation("r"), 0u);
  EXPECT_EQ(*db_->next_root_generation("r"), 1u);
  EXPECT_EQ(*db_->next_root_generation("r"), 2u);
  EXPECT_EQ(*db_->read_root_generation("r"), 2u);
  EXPECT_EQ(*db_->next_device_counter("dev-a"), 1u);
  EXPECT_EQ(*db_->load_peer_state("l"), (PeerState{0, 0}));
  ASSERT_TRUE(db_->save_peer_state("l", 12, 3));
  // 10 is below the stored 12 and changes nothing, and nullopt leaves the second number alone.
  ASSERT_TRUE(db_->save_peer_state("l", 10, std::nullopt));
  EXPECT_EQ(*db_->load_peer_state("l"), (PeerState{12, 3}));
  // The two numbers rise independently: 15 replaces 12, while 1 does not lower the 3.
  ASSERT_TRUE(db_->save_peer_state("l", 15, 1));
  EXPECT_EQ(*db_->load_peer_state("l"), (PeerState{15, 3}));
}

TEST_F(SyncDbTest, EntriesRoundTripAndPageByGeneration) {
  for (std::uint64_t g = 1; g <= 2100; ++g)
    ASSERT_TRUE(db_->upsert_entry(entry("r", "f" + std::to_string(g), g)));
  auto page = db_->entries_after_generation("r", 0, 5000);
  ASSERT_TRUE(page);
  // A page holds at most 2,000 rows, even though 5,000 were asked for and 2,100 exist.
  ASSERT_EQ(page->size(), 2000u);
  EXPECT_EQ(page->front().generation, 1u);
  EXPECT_EQ(page->front(), entry("r", "f1", 1));
  // The bound is exclusive: after 2095 come 2096 to 2100, five rows.
  EXPECT_EQ(db_->entries_after_generation("r", 2095, 500)->size(), 5u);
  // This value does not fit SQLite's signed 64-bit integer. It must find nothing, not wrap to a
  // negative bound that every row would pass.
  EXPECT_TRUE(db_->entries_after_generation("r", UINT64_MAX, 500)->empty());
  // Values another writer left: odd kinds read as files, negative numbers as 0.
  ASSERT_TRUE(db_->exec("UPDATE entries SET kind = 9, size = -5 WHERE rel_path = 'f1'"));
  auto odd = db_->load_entry("r", "f1");
  EXPECT_EQ((*odd)->kind, EntryKind::kFile);
  EXPECT_EQ((*odd)->size, 0u);
}

// The result is true when a new row was written. The second call differs from the first only in
// the device and adds none; the third has another reason and counts as a conflict of its own.
TEST_F(SyncDbTest, ConflictIdentityIgnoresTheRemoteDevice) {
  EXPECT_TRUE(*db_->record_conflict("l", "r", "a.txt", "/x/a.c.txt", "dev-1", "concurrent_update"));
  EXPECT_FALSE(*db_->record_conflict("l", "r", "a.txt", "/x/a.c.txt", "dev-2", "concurrent_update"));
  EXPECT_TRUE(*db_->record_conflict("l", "r", "a.txt", "/x/a.c.txt", "dev-2", "divergent_rename"));
  EXPECT_EQ(db_->list_conflicts(std::nullopt, false)->size(), 2u);
  EXPECT_EQ(db_->list_conflicts(std::string("other"), false)->size(), 0u);
}

TEST_F(SyncDbTest, TombstonesLeaveOnceEveryLinkAcknowledged) {
  settings_records::SyncConfig config;
  config.roots = {{"r", "r", "/r", true, {}}, {"lonely", "l", "/l", true, {}}};
  // Both links of r hold its tombstones back, although the last field of l2 is false. The root
  // "lonely" has no link at all.
  config.links = {{"l1", "r", "B", "x", "", true}, {"l2", "r", "C", "y", "", false}};
  for (std::uint64_t g : {3, 7, 9})
    ASSERT_TRUE(db_->upsert_entry(entry("r", "t" + std::to_string(g), g, true)));
  ASSERT_TRUE(db_->upsert_entry(entry("r", "live", 1)));
  ASSERT_TRUE(db_->upsert_entry(entry("lonely", "t", 1, true)));
  ASSERT_TRUE(db_->save_peer_state("l1", 7, 0));
  ASSERT_TRUE(db_->prune_tombstones(config));
  EXPECT_EQ(db_->root_entries("r")->size(), 4u);  // l2 acknowledged nothing
  // With no link there is no peer to wait for, so the tombstone goes at the first pruning.
  EXPECT_TRUE(db_->root_entries("lonely")->empty());
  ASSERT_TRUE(db_->save_peer_state("l2", 9, 0));
  ASSERT_TRUE(db_->prune_tombstones(config));
  auto left = db_->root_entries("r");
  // The links have acknowledged 7 and 9, and the lower one decides: t3 and t7 go, t9 has to wait
  // for l1.
  ASSERT_EQ(left->size(), 2u);  // t9 and the live row
  for (const auto& e : *left) EXPECT_TRUE(e.rel_path == "t9" || e.rel_path == "live");
  // One acknowledged a moment ago stays for a while.
  EntryRecord recent = entry("r", "recent", 8, true);
  recent.updated_at = now_nanos();
  ASSERT_TRUE(db_->upsert_entry(recent));
  ASSERT_TRUE(db_->prune_tombstones(config));
  EXPECT_EQ(db_->root_entries("r")->size(), 3u);
}

TEST_F(SyncDbTest, DeadStateGoesWithItsRootAndLink) {
  ASSERT_TRUE(db_->upsert_entry(entry("root-a", "x", 1)));
  // One id is the beginning of the other, so a cleaning that matched by prefix would take the
  // wrong rows too.
  ASSERT_TRUE(db_->upsert_entry(entry("root-ab", "x", 1)));
  ASSERT_TRUE(db_->next_root_generation("root-a"));
  ASSERT_TRUE(db_->next_root_generation("root-ab"));
  ASSERT_TRUE(db_->next_device_counter("dev-a"));
  ASSERT_TRUE(db_->record_conflict("gone", "root-ab", "x", "/c", "d", "concurrent_update"));
  ASSERT_TRUE(db_->save_peer_state("gone", 1, 1));
  // The config names no links, which makes "gone" a dead link although the root of its conflict
  // lives on.
  settings_records::SyncConfig config;
  config.roots = {{"root-ab", "ab", "/ab", true, {}}};
  ASSERT_TRUE(db_->prune_dead_state(config));
  EXPECT_TRUE(db_->root_entries("root-a")->empty());
  EXPECT_EQ(db_->root_entries("root-ab")->size(), 1u);
  // The counter went with the root and reads as if it had never been used.
  EXPECT_EQ(*db_->read_root_generation("root-a"), 0u);
  EXPECT_EQ(*db_->read_root_generation("root-ab"), 1u);
  // Device counters belong to no root or link, so pruning leaves them: this one goes on from 1 to
  // 2.
  EXPECT_EQ(*db_->next_device_counter("dev-a"), 2u);
  EXPECT_TRUE(db_->list_conflicts(std::nullopt, true)->empty());
  EXPECT_EQ(*db_->load_peer_state("gone"), PeerState{});
}

}  // namespace
}  // namespace vandrelle::com::sync

namespace vandrelle::com::sync {
namespace {

// The lookups by content run once per moved or received file: they must go through the content
// index, not walk the root's rows (which made a renamed folder of 1,000 files cost seconds).
// Counted in SQLite's virtual-machine steps, so the test does not depend on the machine's speed.
TEST_F(SyncDbTest, LookupsByContentReadOnlyTheRowsOfThatContent) {
  constexpr int kRows = 5000;
  // One transaction for all rows; otherwise SQLite would commit each of the 5,000 inserts by
  // itself.
  ASSERT_TRUE(db_->exec("BEGIN"));
  for (int i = 0; i < kRows; ++i) {
    EntryRecord e = entry("r", "f" + std::to_string(i), static_cast<std::uint64_t>(i + 1), i % 2 == 0);
    e.size = 100;
    // Ten contents with 500 rows each. The last digit has the parity of i, so contents ending in
    // an even digit are held by tombstones only and those ending in an odd digit by live rows
    // only.
    e.content_hash = std::string(63, 'a') + std::to_string(i % 10);
    e.manifest_hash = "m";
    ASSERT_TRUE(db_->upsert_entry(e));
  }
  ASSERT_TRUE(db_->exec("COMMIT"));
  const std::string absent(64, 'f'), present = std::string(63, 'a') + "3";
  int steps = 0;  // thousands of virtual-machine steps
  // SQLite calls this after about every 1,000 steps. The callback has to return 0, as any other
  // value would interrupt the running query.
  sqlite3_progress_handler(
      db_->handle(), 1000, [](void* n) { return ++*static_cast<int*>(n), 0; }, &steps);
  EXPECT_TRUE(db_->live_copies("r", 100, absent, "m")->empty());
  EXPECT_FALSE(*db_->has_file_tombstone("r", 100, absent, "m"));
  // A walk over 5,000 rows costs several steps for each row and would pass this limit at once.
  EXPECT_LT(steps, 3) << "a lookup of a content nothing holds walked the table";
  steps = 0;
  EXPECT_EQ(db_->live_copies("r", 100, present, "m")->size(), kRows / 10);
  EXPECT_TRUE(*db_->has_file_tombstone("r", 100, std::string(63, 'a') + "4", "m"));
  EXPECT_FALSE(*db_->has_file_tombstone("r", 100, present, "m"));  // odd rows only: all live
  // The handler holds a pointer to the local counter, and the connection outlives it, so it is
  // taken off before the test ends.
  sqlite3_progress_handler(db_->handle(), 0, nullptr, nullptr);
  EXPECT_LT(steps, 60) << "the lookups read more than the rows of their content";
}

}  // namespace
}  // namespace vandrelle::com::sync
