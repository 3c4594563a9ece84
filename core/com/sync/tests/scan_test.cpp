#include "core/com/sync/scan.hpp"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/blake3.hpp"
#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::sync {
namespace {

namespace fs = std::filesystem;

TEST(SyncVersions, CompareAndMerge) {
  struct Case {
    VersionMap a, b;
    VersionOrder order;
  };
  const Case cases[] = {
      {{}, {}, VersionOrder::equal},
      {{{"a", 1}}, {}, VersionOrder::a_newer},
      {{}, {{"a", 1}}, VersionOrder::b_newer},
      {{{"a", 1}}, {{"b", 1}}, VersionOrder::concurrent},
      {{{"a", 2}, {"b", 1}}, {{"a", 2}, {"b", 1}}, VersionOrder::equal},
      {{{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 1}}, VersionOrder::a_newer},
      {{{"a", 0}}, {}, VersionOrder::equal},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_entry_versions(c.a, c.b), c.order);
  EXPECT_EQ(merge_entry_versions({{"a", 2}, {"b", 1}}, {{"b", 3}}), (VersionMap{{"a", 2}, {"b", 3}}));
}

TEST(SyncDigest, ChunksAndManifestFollowTheChunkSize) {
  base::testing::TempDir tmp("sync-digest-");
  const std::uint64_t chunk = 1 << 20;
  auto root = RootDir::open(tmp.path());
  for (std::uint64_t size : {std::uint64_t{0}, chunk, chunk + 1, 2 * chunk + 5}) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 253);
    std::ofstream(tmp / "f", std::ios::binary | std::ios::trunc) << bytes;
    auto fd = root->open_file("f", O_RDONLY);
    auto d = digest_fd(fd->get(), chunk);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->content_hash, base::blake3_hex(bytes));
    EXPECT_EQ(d->chunks.size(), (size + chunk - 1) / chunk);
    for (const ChunkInfo& c : d->chunks)
      EXPECT_EQ(c.hash, base::blake3_hex(std::string_view(bytes).substr(c.offset, c.size)));
    if (size == chunk + 1) {
      EXPECT_EQ(d->chunks.back().size, 1u);
    }
    if (size == 0) {
      EXPECT_EQ(d->manifest_hash, base::blake3_hex(""));
    }
    auto tail = read_range_fd(fd->get(), size > 3 ? size - 3 : 0, 4);
    if (size > 0) {
      EXPECT_EQ(tail.error().message, "failed to fill whole buffer");
    }
  }
}

class SyncScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sync_work_root(tmp_ / "work");
    fs::create_directories(tmp_ / "root");
    config_.device_id = "dev-here";
    config_.chunk_size_mb = 1;
    root_ = {"r1", "root", (tmp_ / "root").string(), true, {"skip-me"}};
  }
  std::uint64_t scan() {
    auto n = scan_sync_root(config_, root_);
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(999);
  }
  EntryRecord row(const std::string& rel) {
    auto db = SyncDb::open();
    auto e = db->load_entry("r1", rel);
    EXPECT_TRUE(e && *e) << rel;
    return e && *e ? **e : EntryRecord{};
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((tmp_ / "root" / rel).parent_path());
    std::ofstream(tmp_ / "root" / rel, std::ios::trunc) << text;
  }
  base::testing::TempDir tmp_{"sync-scan-"};
  settings_records::SyncConfig config_;
  settings_records::SyncRoot root_;
};

TEST_F(SyncScanTest, NewChangedTouchedAndDeletedPaths) {
  EXPECT_EQ(scan(), 0u);
  write("docs/a.txt", "one");
  write("skip-me/x", "ignored");
  EXPECT_EQ(scan(), 2u);  // docs and docs/a.txt
  EntryRecord a = row("docs/a.txt");
  EXPECT_EQ(a.version, (VersionMap{{"dev-here", 2}}));
  EXPECT_EQ(a.content_hash, base::blake3_hex("one"));
  EXPECT_FALSE(SyncDb::open()->load_entry("r1", "skip-me/x").value());
  // A touch changes only the time.
  fs::last_write_time(tmp_ / "root/docs/a.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(row("docs/a.txt").generation, a.generation);
  // New content keeps other devices' counters and raises ours.
  auto db = SyncDb::open();
  a.version["dev-peer"] = 5;
  ASSERT_TRUE(db->upsert_entry(a));
  write("docs/a.txt", "two!");
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(row("docs/a.txt").version, (VersionMap{{"dev-here", 3}, {"dev-peer", 5}}));
  // A deleted folder: its file's tombstone comes first.
  fs::remove_all(tmp_ / "root/docs");
  write("keep", "k");
  EXPECT_EQ(scan(), 3u);
  EXPECT_TRUE(row("docs/a.txt").deleted);
  EXPECT_TRUE(row("docs").deleted);
  EXPECT_LT(row("docs/a.txt").generation, row("docs").generation);
}

// Two writes of the same length within one tick of the file system's clock leave size and time
// as they were: a file changed less than a second before it was read is read again, so the second
// write is still found (else the entry keeps the first content's hash while the disk holds another,
// and the two sides never agree again).
TEST_F(SyncScanTest, AnEditWithinOneTickOfTheLastReadIsFound) {
  write("f.txt", "changed on A");
  EXPECT_EQ(scan(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "root/f.txt").c_str(), &st), 0);
  write("f.txt", "changed on B");
  const struct timespec same[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / "root/f.txt").c_str(), same, 0), 0);
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(row("f.txt").content_hash, base::blake3_hex("changed on B"));
  EXPECT_EQ(scan(), 0u);
}

// One path brought in line with the disk, as the applying of a peer's record does before it decides.
TEST_F(SyncScanTest, RefreshOfOnePath) {
  auto db = SyncDb::open();
  auto dir = RootDir::open(root_.path);
  const LocalRoot local{"r1", "dev-here", 1 << 20};
  // Nothing there and no entry: nothing.
  auto none = refresh_entry(*db, *dir, local, "f");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->entry);
  // A new file gets a version of this device above the counter the peer's record names.
  write("f", "new");
  auto fresh = refresh_entry(*db, *dir, local, "f", {{"dev-here", 7}, {"dev-peer", 2}});
  ASSERT_TRUE(fresh && fresh->entry);
  EXPECT_EQ(fresh->entry->version, (VersionMap{{"dev-here", 8}}));
  EXPECT_EQ(fresh->entry->content_hash, base::blake3_hex("new"));
  EXPECT_EQ(row("f"), *fresh->entry);
  // Unchanged (and read long enough after it was written): the entry as it is.
  EntryRecord settled = *fresh->entry;
  settled.updated_at = settled.mtime_ns + 5'000'000'000;
  ASSERT_TRUE(db->upsert_entry(settled));
  EXPECT_EQ(refresh_entry(*db, *dir, local, "f")->entry, settled);
  // Gone: a tombstone; a link at the path: left alone.
  fs::remove(tmp_ / "root/f");
  auto gone = refresh_entry(*db, *dir, local, "f");
  ASSERT_TRUE(gone && gone->entry);
  EXPECT_TRUE(gone->entry->deleted);
  EXPECT_GT(gone->entry->version.at("dev-here"), 8u);
  fs::create_symlink("/etc/hostname", tmp_ / "root/f");
  EXPECT_TRUE(refresh_entry(*db, *dir, local, "f")->occupied);
}

TEST_F(SyncScanTest, FileReplacedByALinkBecomesATombstone) {
  write("f", "x");
  scan();
  fs::remove(tmp_ / "root/f");
  fs::create_symlink("/etc/hostname", tmp_ / "root/f");
  EXPECT_EQ(scan(), 1u);
  EXPECT_TRUE(row("f").deleted);
}

// A root whose drive is not mounted lists nothing: it must not delete everything on the peer.
TEST_F(SyncScanTest, EmptyOrUnmarkedRootWritesNoTombstones) {
  write("a", "1");
  write("b/c", "2");
  scan();
  ASSERT_TRUE(fs::is_directory(tmp_ / "root/.vandrelle-sync"));
  fs::remove_all(tmp_ / "root");
  fs::create_directories(tmp_ / "root");
  auto empty = scan_sync_root(config_, root_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Sync root is empty or not mounted: " + root_.path);
  write("other", "3");  // a different folder mounted without the work directory
  EXPECT_FALSE(scan_sync_root(config_, root_));
  EXPECT_FALSE(row("a").deleted);
  EXPECT_FALSE(row("b/c").deleted);
  // Everything deleted by the user (the work directory stays): the deletions are real.
  fs::remove(tmp_ / "root/other");
  fs::create_directories(tmp_ / "root/.vandrelle-sync");
  EXPECT_EQ(scan(), 3u);
  EXPECT_TRUE(row("a").deleted);
}

TEST_F(SyncScanTest, DivergentRenameIsRecordedOnce) {
  auto db = SyncDb::open();
  EntryRecord base;
  base.root_id = "r1";
  base.content_hash = std::string(64, 'a');
  base.manifest_hash = std::string(64, 'b');
  base.size = 10;
  EntryRecord old = base, mine = base, theirs = base;
  old.rel_path = "old.txt";
  old.deleted = true;
  old.version = {{"dev-here", 1}, {"dev-peer", 1}};
  mine.rel_path = "mine.txt";
  mine.origin_device = "dev-here";
  theirs.rel_path = "theirs.txt";
  theirs.origin_device = "dev-peer";
  for (const auto& e : {old, mine, theirs}) ASSERT_TRUE(db->upsert_entry(e));
  EXPECT_EQ(*detect_sync_rename(*db, "l1", root_, "dev-here"), 1u);
  EXPECT_EQ(*detect_sync_rename(*db, "l1", root_, "dev-here"), 0u);
  auto rows = db->list_conflicts(std::nullopt, false);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().rel_path, "mine.txt");
  EXPECT_EQ(rows->front().conflict_path, root_.path + "/theirs.txt");
  EXPECT_EQ(rows->front().reason, "divergent_rename");
}

}  // namespace
}  // namespace vandrelle::com::sync
