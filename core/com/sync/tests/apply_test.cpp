#include "core/com/sync/apply.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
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
      e.updated_at = e.mtime_ns + 2'000'000'000;  // read well after the file was written
    }
    ASSERT_TRUE(db_->upsert_entry(e));
  }
  EntryRecord file_record(const std::string& rel, const std::string& text, VersionMap version) const {
    EntryRecord e;
    e.root_id = "r1";
    e.rel_path = rel;
    e.size = text.size();
    e.content_hash = base::blake3_hex(text);
    std::vector<ChunkInfo> chunks;  // one chunk: the texts are below the fixture's chunk size
    if (!text.empty()) chunks.push_back({0, static_cast<std::uint32_t>(text.size()), e.content_hash});
    e.manifest_hash = manifest_hash_of(chunks);
    e.version = std::move(version);
    e.origin_device = e.version.empty() ? "" : e.version.rbegin()->first;
    e.origin_counter = e.version.empty() ? 0 : e.version.rbegin()->second;
    return e;
  }
  void cache(const std::string& text) {
    fs::create_directories(tmp_ / "root/.vandrelle-sync/incoming");
    std::ofstream(tmp_ / "root/.vandrelle-sync/incoming" / base::blake3_hex(text)) << text;
  }
  std::expected<ApplyOutcome, SyncError> apply(EntryRecord record) {
    ApplyContext ctx{*db_,
                     *dir_,
                     root_,
                     "incoming-dev-b",
                     "dev-a",
                     std::uint64_t{1} << 20,
                     [this](const EntryRecord& rec) { return stage_incoming_file(*db_, *dir_, "r1", rec); }};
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
       "mine",
       false,
       false,
       "mine"},
      // One version with two states (a database made anew reuses its counters): kept as a conflict,
      // the later edit (here the local one) at the path.
      {"one version, two states",
       std::pair{VersionMap{{"dev-a", 1}}, false},
       {{"dev-a", 1}},
       false,
       "theirs",
       true,
       true,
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
      // Two deletions: only the versions merge.
      {"both deleted", std::pair{VersionMap{{"dev-a", 1}}, true}, {{"dev-b", 1}}, true, "x", true, false, ""},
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
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->applied, c.applied);
    EXPECT_EQ(out->conflict, c.conflict);
    EXPECT_EQ(fs::exists(f.path("d/f.txt")) ? read(f.path("d/f.txt")) : "", c.on_disk);
    const auto copies = f.conflict_copies();
    EXPECT_EQ(copies.size(), c.conflict ? 1u : 0u);
    if (c.conflict) {
      EXPECT_EQ(read(copies[0]), "theirs");
      EXPECT_EQ(copies[0].filename().string(), "f.sync-conflict-" + remote.origin_device + "-1-" +
                                                   base::blake3_hex("theirs").substr(0, 8) + ".txt");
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
  ASSERT_TRUE(out) << out.error().message;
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

// A file changed since the last scan, or not scanned at all, that already holds the peer's content
// gets no conflict copy: a crossed run's own copy of an edit meets the peer's copy of the same edit
// under the same name before this side scanned it. Other content there still keeps both.
TEST(SyncApply, ContentAlreadyAtThePathGetsNoCopy) {
  const std::string name = "d/f.sync-conflict-dev-a-1-0123abcd.txt";
  struct Case {
    const char* what;
    bool scanned;  // an entry stored for the path before it changed
    const char* on_disk;
    std::size_t copies;  // conflict copies afterwards, the path's own file included
  };
  const Case cases[] = {
      {"not scanned, same content", false, "alpha edit", 1},
      {"edited since the scan into the same content", true, "alpha edit", 1},
      {"not scanned, other content", false, "other", 2},
      {"edited since the scan into other content", true, "other", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyFixture f;
    if (c.scanned) f.local_file(name, "before", {{"dev-a", 2}});
    fs::create_directories(f.path("d"));
    std::ofstream(f.path(name), std::ios::trunc) << c.on_disk;
    f.cache("alpha edit");
    auto out = f.apply(f.file_record(name, "alpha edit", {{"dev-a", 2}, {"dev-b", 3}}));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->conflict, c.copies > 1);
    EXPECT_EQ(read(f.path(name)), c.on_disk);
    EXPECT_EQ(f.conflict_copies().size(), c.copies);
  }
}

// Runs of the two sides that cross: each meets the other's edit of one file as a concurrent edit,
// then the other's record again under the merged version. Both settle on the later edit at the path
// and one conflict copy of the other edit, under the same name; an edit made on the losing side
// after it settled is a newer version, which the peer's record does not overwrite.
TEST(SyncApply, CrossedConflictRunsSettleOnOneState) {
  constexpr std::uint64_t kAlphaTime = 1'700'000'000'000'000'000, kBetaTime = kAlphaTime + 1'000'000'000;
  struct Edit {
    const char* text;
    const char* device;
    std::uint64_t mtime_ns;
  };
  const Edit alpha{"alpha edit", "dev-a", kAlphaTime}, beta{"beta edit", "dev-b", kBetaTime};
  const VersionMap merged{{"dev-a", 1}, {"dev-b", 1}};
  struct Side {
    std::string at_path;
    std::map<std::string, std::string> copies;  // file name -> content
  };
  // One side: its own edit on disk and in its entries, then the peer's first record and, after the
  // peer's run did the same, the peer's record under the merged version.
  const auto run_side = [&](const Edit& own, const Edit& peer, bool edited_since_scan) {
    ApplyFixture f;
    const auto record_of = [&](const Edit& e, VersionMap version) {
      EntryRecord r = f.file_record("d/f.txt", e.text, std::move(version));
      r.origin_device = e.device;
      r.origin_counter = 1;
      r.mtime_ns = e.mtime_ns;
      return r;
    };
    fs::create_directories(f.path("d"));
    std::ofstream(f.path("d/f.txt"), std::ios::trunc) << own.text;
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(own.mtime_ns / 1'000'000'000), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, f.path("d/f.txt").c_str(), times, 0), 0);
    EXPECT_TRUE(f.db().upsert_entry(record_of(own, {{own.device, 1}})));
    f.cache(peer.text);
    auto first = f.apply(record_of(peer, {{peer.device, 1}}));
    EXPECT_TRUE(first && first->conflict);
    if (edited_since_scan) std::ofstream(f.path("d/f.txt"), std::ios::app) << " and more";
    f.cache(peer.text);
    auto second = f.apply(record_of(peer, merged));
    EXPECT_TRUE(second) << second.error().message;
    Side out{read(f.path("d/f.txt")), {}};
    for (const fs::path& copy : f.conflict_copies()) out.copies[copy.filename().string()] = read(copy);
    return out;
  };
  const Side a = run_side(alpha, beta, false), b = run_side(beta, alpha, false);
  EXPECT_EQ(a.at_path, "beta edit");
  EXPECT_EQ(b.at_path, "beta edit");
  // B fetched alpha's edit into the copy that A made of its own: one name, one content.
  ASSERT_EQ(b.copies.size(), 1u);
  EXPECT_EQ(b.copies.begin()->second, "alpha edit");
  EXPECT_EQ(a.copies, b.copies);
  EXPECT_EQ(run_side(alpha, beta, true).at_path, "beta edit and more");
}

// The same crossing when one side made a folder and the other a file at one path: the folder takes
// the path on both sides, the file stays beside it.
TEST(SyncApply, CrossedFolderAndFileSettleOnTheFolder) {
  const VersionMap merged{{"dev-a", 1}, {"dev-b", 1}};
  EntryRecord folder;
  folder.root_id = "r1";
  folder.rel_path = "p";
  folder.kind = EntryKind::kDir;
  folder.version = merged;
  folder.origin_device = "dev-b";
  folder.origin_counter = 1;
  {
    ApplyFixture file_side;
    file_side.local_file("p", "a file", merged);
    auto out = file_side.apply(folder);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->applied && out->conflict);
    EXPECT_TRUE(fs::is_directory(file_side.path("p")));
    ASSERT_EQ(file_side.conflict_copies().size(), 1u);
    EXPECT_EQ(read(file_side.conflict_copies()[0]), "a file");
    auto stored = file_side.db().load_entry("r1", "p");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->kind, EntryKind::kDir);
  }
  ApplyFixture folder_side;
  fs::create_directories(folder_side.path("p"));
  ASSERT_TRUE(folder_side.db().upsert_entry(folder));
  folder_side.cache("a file");
  auto out = folder_side.apply(folder_side.file_record("p", "a file", merged));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->applied && out->conflict);
  EXPECT_TRUE(fs::is_directory(folder_side.path("p")));
  ASSERT_EQ(folder_side.conflict_copies().size(), 1u);
  EXPECT_EQ(read(folder_side.conflict_copies()[0]), "a file");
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
  ASSERT_TRUE(out) << out.error().message;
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
  EXPECT_EQ(missing.error().message, "incoming cache missing for " + base::blake3_hex("nowhere"));
  // A copy of the same content elsewhere in the root serves.
  f.local_file("src.txt", "same", {{"dev-a", 1}});
  EntryRecord copy = f.file_record("dst.txt", "same", {{"dev-b", 1}});
  ASSERT_TRUE(f.apply(copy));
  EXPECT_EQ(read(f.path("dst.txt")), "same");
  // A cache file whose bytes differ fails, even with a good copy in the root.
  fs::create_directories(f.path(".vandrelle-sync/incoming"));
  std::ofstream(f.path(".vandrelle-sync/incoming") / base::blake3_hex("same")) << "forged";
  EXPECT_EQ(f.apply(f.file_record("third.txt", "same", {{"dev-b", 1}})).error().message,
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

// The side that settled a conflict sends its copy as an ordinary new file; the other side finds
// from the copy's name which path it belongs to and lists the conflict as well, once.
TEST(SyncApply, AConflictCopyFromThePeerIsListedHereToo) {
  ApplyFixture f;
  f.local_file("d/plan.txt", "at the path", {{"dev-b", 2}});
  const std::string hash = base::blake3_hex("the other edit");
  const std::string name = "d/plan.sync-conflict-dev-a-2-" + hash.substr(0, 8) + ".txt";
  f.cache("the other edit");
  auto out = f.apply(f.file_record(name, "the other edit", {{"dev-b", 3}}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->applied && out->conflict);
  auto rows = f.db().list_conflicts(std::nullopt, false);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().rel_path, "d/plan.txt");
  EXPECT_EQ(rows->front().conflict_path, f.path(name).string());
  EXPECT_EQ(rows->front().reason, "concurrent_update");
  // A file that merely looks like a copy, but whose name does not carry its own hash, is no conflict.
  f.cache("plain");
  ASSERT_TRUE(f.apply(f.file_record("d/plan.sync-conflict-dev-a-2-00000000.txt", "plain", {{"dev-b", 4}})));
  EXPECT_EQ(f.db().list_conflicts(std::nullopt, false)->size(), 1u);
}

TEST(SyncConflictNames, OriginOfACopyName) {
  const std::string hash = "9c1e44ab" + std::string(56, '0');
  struct Case {
    const char* copy;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"notes/plan.sync-conflict-dev-7f3a-12-9c1e44ab.txt", "notes/plan.txt"},
      {"notes/plan.sync-conflict-dev-7f3a-12-9c1e44ab.txt-3", "notes/plan.txt"},
      {"bashrc.sync-conflict-dev-7f3a-12-9c1e44ab", "bashrc"},
      {"a.sync-conflict-x-1-0.sync-conflict-dev-7f3a-12-9c1e44ab.txt", "a.sync-conflict-x-1-0.txt"},
      {"plan.sync-conflict-dev-7f3a-12-9c1e44ac.txt", std::nullopt},  // another content's name
      {"plan.sync-conflict-dev-7f3a-x-9c1e44ab.txt", std::nullopt},   // no counter
      {".sync-conflict-dev-7f3a-12-9c1e44ab.txt", std::nullopt},      // no stem
      {"plan.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_copy_origin(c.copy, hash), c.origin) << c.copy;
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
