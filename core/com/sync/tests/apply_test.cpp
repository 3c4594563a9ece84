#include "core/com/sync/apply.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/blake3.hpp"
#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::sync {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One local root with its database; the peer's contents arrive through the incoming cache.
class ApplyFixture {
 public:
  ApplyFixture() {
    set_sync_work_root(tmp_ / "work");
    fs::create_directories(tmp_ / "root/.vandrelle-sync");
    root_ = {"r1", "root", (tmp_ / "root").string(), true, {}};
    db_.emplace(std::move(*SyncDb::open()));
    dir_.emplace(std::move(*RootDir::open(root_.path)));
  }
  fs::path path(const std::string& rel) const { return tmp_ / "root" / rel; }
  // A local file and its entry, as a scan would have stored them.
  void local_file(const std::string& rel, const std::string& text, VersionMap version, bool deleted = false) {
    EntryRecord e = file_record(rel, text, std::move(version));
    e.deleted = deleted;
    if (!deleted) {
      fs::create_directories(path(rel).parent_path());
      std::ofstream(path(rel), std::ios::trunc) << text;
      struct stat st {};
      ::stat(path(rel).c_str(), &st);
      e.mtime_ns = mtime_ns_of(st);
    }
    ASSERT_TRUE(db_->upsert_entry(e));
  }
  EntryRecord file_record(const std::string& rel, const std::string& text, VersionMap version) const {
    EntryRecord e;
    e.root_id = "r1";
    e.rel_path = rel;
    e.size = text.size();
    e.content_hash = base::blake3_hex(text);
    e.manifest_hash = "m-" + text;
    e.version = std::move(version);
    e.origin_device = e.version.empty() ? "" : e.version.rbegin()->first;
    e.origin_counter = e.version.empty() ? 0 : e.version.rbegin()->second;
    return e;
  }
  void cache(const std::string& text) {
    fs::create_directories(tmp_ / "root/.vandrelle-sync/incoming");
    std::ofstream(tmp_ / "root/.vandrelle-sync/incoming" / base::blake3_hex(text)) << text;
  }
  std::expected<ApplyOutcome, std::string> apply(EntryRecord record) {
    ApplyContext ctx{*db_,
                     *dir_,
                     root_,
                     "incoming-dev-b",
                     "dev-a",
                     [this](const EntryRecord& rec, const std::string& dest, const Expect& expect) {
                       return take_incoming_file(*db_, *dir_, "r1", rec, dest, expect);
                     }};
    return apply_record(ctx, std::move(record));
  }
  std::vector<fs::path> conflict_copies() const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(tmp_ / "root"))
      if (e.path().filename().string().find(".sync-conflict-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  SyncDb& db() { return *db_; }

 private:
  base::testing::TempDir tmp_{"sync-apply-"};
  settings_records::SyncRoot root_;
  std::optional<SyncDb> db_;
  std::optional<RootDir> dir_;
};

// The decision table, one row per case: what is local, what the peer sends, what results.
TEST(SyncApply, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<std::pair<VersionMap, bool>> local;  // version, deleted; content "mine"
    VersionMap remote_version;
    bool remote_deleted;
    const char* remote_text;
    bool applied, conflict;
    const char* on_disk;  // content at the path afterwards, "" for nothing
  };
  const Case cases[] = {
      {"new path", std::nullopt, {{"dev-b", 1}}, false, "theirs", true, false, "theirs"},
      {"equal",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-a", 1}},
       false,
       "theirs",
       false,
       false,
       "mine"},
      {"local newer",
       std::pair{VersionMap{{"dev-a", 2}}, false},
       {{"dev-a", 1}},
       false,
       "theirs",
       false,
       false,
       "mine"},
      {"remote newer",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-a", 1}, {"dev-b", 1}},
       false,
       "theirs",
       true,
       false,
       "theirs"},
      {"remote newer delete",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-a", 1}, {"dev-b", 1}},
       true,
       "mine",
       true,
       false,
       ""},
      {"concurrent same",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-b", 1}},
       false,
       "mine",
       true,
       false,
       "mine"},
      {"edit beats delete",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-b", 1}},
       true,
       "mine",
       true,
       false,
       "mine"},
      {"delete loses to edit",
       std::pair{VersionMap{{"dev-a", 1}}, true},
       {{"dev-b", 1}},
       false,
       "theirs",
       true,
       false,
       "theirs"},
      {"tombstone for nothing", std::nullopt, {{"dev-b", 1}}, true, "x", false, false, ""},
      {"both deleted",
       std::pair{VersionMap{{"dev-a", 1}}, true},
       {{"dev-b", 1}},
       true,
       "x",
       false,
       false,
       ""},
      {"both edited",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-b", 1}},
       false,
       "theirs",
       true,
       true,
       "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    if (c.local) f.local_file("d/f.txt", "mine", c.local->first, c.local->second);
    EntryRecord remote = f.file_record("d/f.txt", c.remote_text, c.remote_version);
    remote.deleted = c.remote_deleted;
    f.cache(c.remote_text);
    auto out = f.apply(remote);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->applied, c.applied);
    EXPECT_EQ(out->conflict, c.conflict);
    EXPECT_EQ(fs::exists(f.path("d/f.txt")) ? read(f.path("d/f.txt")) : "", c.on_disk);
    const auto copies = f.conflict_copies();
    EXPECT_EQ(copies.size(), c.conflict ? 1u : 0u);
    if (c.conflict) {
      EXPECT_EQ(read(copies[0]), "theirs");
      EXPECT_EQ(copies[0].filename().string(),
                "f.sync-conflict-dev-b-1-" + base::blake3_hex("theirs").substr(0, 8) + ".txt");
      auto rows = f.db().list_conflicts(std::nullopt, false);
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(rows->front().reason, "concurrent_update");
      EXPECT_EQ(rows->front().link_id, "incoming-dev-b");
    }
    // Whatever was stored must not lose to the peer's record again.
    auto stored = f.db().load_entry("r1", "d/f.txt");
    if (c.applied) {
      ASSERT_TRUE(*stored);
      EXPECT_NE(compare_entry_versions((*stored)->version, remote.version), VersionOrder::b_newer);
      EXPECT_NE(compare_entry_versions((*stored)->version, remote.version), VersionOrder::concurrent);
    }
  }
}

// An edit made after the last scan is kept: the peer's newer content goes beside it instead.
TEST(SyncApply, EditSinceTheScanIsNeverOverwritten) {
  ApplyFixture f;
  f.local_file("f.txt", "mine", {{"dev-a", 1}});
  std::ofstream(f.path("f.txt"), std::ios::trunc) << "edited after the scan";
  f.cache("theirs");
  auto out = f.apply(f.file_record("f.txt", "theirs", {{"dev-a", 1}, {"dev-b", 1}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->conflict);
  EXPECT_EQ(read(f.path("f.txt")), "edited after the scan");
  ASSERT_EQ(f.conflict_copies().size(), 1u);
  EXPECT_EQ(read(f.conflict_copies()[0]), "theirs");
  // A deletion of a file edited since the scan is not carried out either.
  f.local_file("g.txt", "mine", {{"dev-a", 1}});
  std::ofstream(f.path("g.txt"), std::ios::app) << " more";
  EntryRecord tomb = f.file_record("g.txt", "mine", {{"dev-a", 1}, {"dev-b", 1}});
  tomb.deleted = true;
  ASSERT_TRUE(f.apply(tomb));
  EXPECT_EQ(read(f.path("g.txt")), "mine more");
}

// A folder tombstone must not take along a file that the page just kept.
TEST(SyncApply, FolderTombstoneKeepsAFolderThatStillHoldsAnEntry) {
  ApplyFixture f;
  EntryRecord dir;
  dir.root_id = "r1";
  dir.rel_path = "d";
  dir.kind = EntryKind::kDir;
  dir.version = {{"dev-a", 1}};
  fs::create_directories(f.path("d"));
  ASSERT_TRUE(f.db().upsert_entry(dir));
  f.local_file("d/kept.txt", "edited here", {{"dev-a", 2}});
  EntryRecord file_tomb = f.file_record("d/kept.txt", "old", {{"dev-b", 1}});
  file_tomb.deleted = true;
  EntryRecord dir_tomb = dir;
  dir_tomb.deleted = true;
  dir_tomb.version = {{"dev-a", 1}, {"dev-b", 2}};
  ASSERT_TRUE(f.apply(file_tomb));  // concurrent: the edit stays
  auto out = f.apply(dir_tomb);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read(f.path("d/kept.txt")), "edited here");
  auto stored = f.db().load_entry("r1", "d");
  ASSERT_TRUE(*stored);
  EXPECT_FALSE((*stored)->deleted);
  EXPECT_EQ(compare_entry_versions((*stored)->version, dir_tomb.version), VersionOrder::a_newer);
}

TEST(SyncApply, ContentSourcesAndRefusals) {
  ApplyFixture f;
  // No cache and no copy in the root.
  auto missing = f.apply(f.file_record("a", "nowhere", {{"dev-b", 1}}));
  EXPECT_EQ(missing.error(), "incoming cache missing for " + base::blake3_hex("nowhere"));
  // A copy of the same content elsewhere in the root serves.
  f.local_file("src.txt", "same", {{"dev-a", 1}});
  EntryRecord copy = f.file_record("dst.txt", "same", {{"dev-b", 1}});
  ASSERT_TRUE(f.apply(copy));
  EXPECT_EQ(read(f.path("dst.txt")), "same");
  // A cache file whose bytes differ fails, even with a good copy in the root.
  fs::create_directories(f.path(".vandrelle-sync/incoming"));
  std::ofstream(f.path(".vandrelle-sync/incoming") / base::blake3_hex("same")) << "forged";
  EXPECT_EQ(f.apply(f.file_record("third.txt", "same", {{"dev-b", 1}})).error(),
            "incoming cache hash mismatch for third.txt");
  // The cache is emptied once its content is installed.
  f.cache("fresh");
  ASSERT_TRUE(f.apply(f.file_record("fresh.txt", "fresh", {{"dev-b", 1}})));
  EXPECT_FALSE(fs::exists(f.path(".vandrelle-sync/incoming") / base::blake3_hex("fresh")));
  // Paths in the work directory or with ".." stay inside and away from it.
  f.cache("evil");
  EXPECT_FALSE(f.apply(f.file_record(".vandrelle-sync/incoming/x", "evil", {{"dev-b", 1}}))->applied);
  ASSERT_TRUE(f.apply(f.file_record("../../up.txt", "evil", {{"dev-b", 1}})));
  EXPECT_EQ(read(f.path("up.txt")), "evil");
}

TEST(SyncApply, PathThroughALinkFailsAndLeavesTheOutsideAlone) {
  ApplyFixture f;
  base::testing::TempDir outside("sync-outside-");
  fs::create_directory_symlink(outside.path(), f.path("link"));
  f.cache("evil");
  EXPECT_FALSE(f.apply(f.file_record("link/x", "evil", {{"dev-b", 1}})));
  EntryRecord dir;
  dir.rel_path = "link/sub";
  dir.kind = EntryKind::kDir;
  dir.version = {{"dev-b", 1}};
  EXPECT_FALSE(f.apply(dir));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(SyncConflictNames, ExampleAndCounterSuffix) {
  base::testing::TempDir tmp("sync-names-");
  fs::create_directories(tmp / "notes");
  auto root = RootDir::open(tmp.path());
  EntryRecord r;
  r.origin_device = "dev-7f3a";
  r.origin_counter = 12;
  r.content_hash = "9c1e44ab" + std::string(56, '0');
  const std::string first = conflict_copy_rel(*root, "notes/plan.txt", r);
  EXPECT_EQ(first, "notes/plan.sync-conflict-dev-7f3a-12-9c1e44ab.txt");
  std::ofstream(tmp / first) << "x";
  EXPECT_EQ(conflict_copy_rel(*root, "notes/plan.txt", r), first + "-1");
  EXPECT_EQ(conflict_copy_rel(*root, ".bashrc", r), "bashrc.sync-conflict-dev-7f3a-12-9c1e44ab");
  r.origin_device = "???";
  r.content_hash = "........";
  EXPECT_EQ(conflict_copy_rel(*root, "photos", r), "photos.sync-conflict-remote-12-content");
}

}  // namespace
}  // namespace vandrelle::com::sync
