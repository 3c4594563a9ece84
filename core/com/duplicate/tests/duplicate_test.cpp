/*
 * Tests the duplicate search below the routes: hashing single files and index entries, whole jobs
 * over real files, the progress arithmetic and the splitting of remote files into batches. A job
 * test scans a folder into an index, calls the job directly and reads the groups and counters from
 * the state it passed in. A peer is played by a callback that answers from a second index of the
 * same folder, so no network is involved. Under root the real user is switched before the first
 * test, and the expected groups depend on that.
 */
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include "core/com/duplicate/duplicate_job.hpp"
#include "core/com/duplicate/file_hash.hpp"
#include "core/com/duplicate/tests/fixture.hpp"
#include "core/ntfs_cache/file_info.hpp"

namespace vandrelle::com::duplicate {
namespace {

using testing::DuplicateTree;
using testing::pattern;
using testing::write;
namespace fs = std::filesystem;

// When the tests run as root, the daemon's real user is "nobody": the job must then hash and
// list only what nobody may read. Set before any test asks who the real user is (resolved once).
class RealUserEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, early enough for a lookup that happens only once.
  // Without root the environment stays as it is.
  void SetUp() override {
    if (::geteuid() != 0) return;
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "65534", 1);
    ::setenv("SUDO_USER", "nobody", 1);
  }
};
// Initialising this variable registers the environment before main runs. GoogleTest owns the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kRealUser =
    ::testing::AddGlobalTestEnvironment(new RealUserEnvironment);

// Gives a file's modification time in the unit the index records, nanoseconds included, because
// the hashing compares it exactly: one tick more already counts as changed.
std::uint64_t ticks_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return ntfs_cache::ticks_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// Calling the job directly skips the route, so this filter already has the form the route would
// hand over: by size, descending, kind 2.
records::SearchReqJson all_files() {
  records::SearchReqJson f;
  f.mode = "wildcard";
  f.search_content = "*";
  f.search_by = "name";
  f.sort_by = "size";
  f.sort_asc = false;
  f.kind = 2;
  return f;
}

// The caller must set running, as the route would; the job clears it at the end. The braces fill
// the filter, parameters, index, state, an empty peer hasher and as_real_user. The result is a
// copy, and the groups also stay in the state.
std::vector<DuplicateGroup> run(const DuplicateTree& tree, DuplicateJobParams params, DuplicateState& state,
                                records::SearchReqJson filter = all_files()) {
  state.running = true;
  run_duplicate_job({filter, params, tree.core(), &state, {}, true});
  EXPECT_FALSE(state.running.load());
  return state.groups;
}

// Each group as the sorted (device:inode) identities of its files, so which name of a hard-linked
// file a group lists does not matter.
std::string identity(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Inode numbers are unique only within one file system, so the device belongs to the identity.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
std::set<std::vector<std::string>> identities(const std::set<std::vector<std::string>>& groups) {
  std::set<std::vector<std::string>> out;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& p : g) ids.push_back(identity(p));
    // Paths and inodes sort differently, so each list is sorted by identity before two sets can be
    // compared.
    std::sort(ids.begin(), ids.end());
    out.insert(ids);
  }
  return out;
}

// The test of readability given to the oracle. Under root the files belong to root and the reader
// is nobody, so the read bit for others decides; without root every file counts as readable.
bool real_user_may_read(const fs::path&, const struct stat& st) {
  return ::geteuid() != 0 || (st.st_mode & S_IROTH) != 0;
}

TEST(FileHash, EmptyInputDigestAndStatuses) {
  // Ties the constant to what the library returns for no input, so the checks of empty files below
  // can rely on it in both phases.
  EXPECT_EQ(XXH3_64bits(nullptr, 0), kEmptyDigest);
  base::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path empty = tmp / "empty", file = tmp / "file";
  write(empty, "");
  write(file, "hello world");
  const DuplicateJobParams p;
  const auto full_empty = hash_file_content(empty.string(), 0, ticks_of(empty), true, p);
  EXPECT_EQ(full_empty.status, kHashed);
  EXPECT_EQ(full_empty.digest, kEmptyDigest);
  EXPECT_EQ(hash_file_content(empty.string(), 0, ticks_of(empty), false, p).digest, kEmptyDigest);

  struct Case {
    const char* label;
    fs::path path;
    std::uint64_t size;
    std::uint64_t modified;
    std::uint8_t status;
  };
  const std::uint64_t t = ticks_of(file);
  // Size and time must both match the file exactly. A path below a regular file fails with another
  // system error than a missing one, yet both mean not found. The folder is given its true time,
  // so only its type can refuse it.
  const Case cases[] = {
      {"hashed", file, 11, t, kHashed},
      {"missing", tmp / "gone", 11, t, kNotFound},
      {"under a file", file / "x", 11, t, kNotFound},
      {"size changed", file, 12, t, kChanged},
      {"time changed", file, 11, t + 1, kChanged},
      {"a folder", tmp.path(), 0, ticks_of(tmp.path()), kNotFound},
  };
  for (const Case& c : cases) {
    for (const bool full : {false, true}) {
      const HashOutcome out = hash_file_content(c.path.string(), c.size, c.modified, full, p);
      EXPECT_EQ(out.status, c.status) << c.label << " full=" << full;
      if (c.status == kHashed) {
        // The 11 bytes fit within the 4096 of the head phase, so both phases must give the digest
        // of the whole file.
        EXPECT_EQ(out.digest, XXH3_64bits("hello world", 11)) << c.label;
      }
    }
  }
  // The size and time passed are those of the target, so following the link would succeed. Which
  // failure is reported is left open.
  fs::create_symlink(file, tmp / "link");
  EXPECT_NE(hash_file_content((tmp / "link").string(), 11, t, true, p).status, kHashed)
      << "a link is not followed to its target";
}

TEST(FileHash, SamplesAlwaysTakeTheFirstAndLastBlock) {
  std::uint64_t offsets[64];
  sample_offsets(10 << 20, 4096, 9, offsets);
  EXPECT_EQ(offsets[0], 0u);
  // For 10 MiB the ninth block starts at 10485760 - 4096 = 10481664 and so ends exactly at the end
  // of the file.
  EXPECT_EQ(offsets[8], (10u << 20) - 4096);
  for (int k = 1; k < 9; ++k) EXPECT_GT(offsets[k], offsets[k - 1]);
  DuplicateJobParams one;
  // One block cannot cover both ends of a file, so a count of 1 is raised to 2.
  one.sample_blocks = 1;
  EXPECT_EQ(effective_sample_blocks(one), 2u);

  // Units: head min(size, head); full 0 for empty, samples for a sampled file, else the size.
  DuplicateJobParams p;
  EXPECT_EQ(phase_units(100, false, p), 100u);
  EXPECT_EQ(phase_units(10000, false, p), 4096u);
  EXPECT_EQ(phase_units(0, true, p), 0u);
  EXPECT_EQ(phase_units(5000, true, p), 5000u);
  // 10 MiB lies above the default threshold of 1 MiB, so only the samples are counted: 9 x 4096 =
  // 36864. With fast mode off the same file counts in full.
  EXPECT_EQ(phase_units(10 << 20, true, p), 9u * 4096);
  p.fast_mode = false;
  EXPECT_EQ(phase_units(10 << 20, true, p), 10u << 20);
}

TEST(DuplicateJob, FullModeMatchesTheContentOracle) {
  DuplicateTree tree;
  DuplicateState state;
  DuplicateJobParams params;
  params.fast_mode = false;
  const auto groups = run(tree, params, state);
  EXPECT_EQ(state.percent.load(), 100u);

  std::set<std::vector<std::string>> found;
  std::uint64_t files = 0;
  for (const auto& g : groups) {
    // Summed before empty files are skipped, because total_files includes their group too.
    files += g.count;
    EXPECT_EQ(g.count, g.files.size());
    EXPECT_FALSE(g.probable);
    if (g.size == 0) continue;  // the oracle leaves empty files out; checked below
    std::vector<std::string> paths;
    std::set<std::string> ids;
    for (const auto& f : g.files) {
      paths.push_back(f.full_path);
      // Two names of one hard-linked file share an identity, so listing both makes the insert
      // fail.
      EXPECT_TRUE(ids.insert(identity(f.full_path)).second) << "one file listed twice in " << g.group_id;
    }
    found.insert(paths);
  }
  EXPECT_EQ(state.total_files, files);
  EXPECT_EQ(identities(found), identities(tree.oracle_groups(real_user_may_read, false)));

  // Order: size descending; the empty group last, with the digest of empty input.
  for (std::size_t i = 1; i < groups.size(); ++i) EXPECT_GE(groups[i - 1].size, groups[i].size);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.back().group_id, "size:0|xxh3:2d06800538d394c2");
  EXPECT_EQ(groups.front().group_id.substr(0, 13), "size:3145728|");
  // The digest is written as 16 hexadecimal digits, its full 64 bits, with leading zeros kept;
  // otherwise the id's length would vary.
  EXPECT_EQ(groups.front().group_id.size(), std::string("size:3145728|xxh3:").size() + 16);
  // Within a group: by full path, a path before the paths it is a prefix of.
  for (const auto& g : groups) {
    EXPECT_EQ(g.sample_path, g.files.front().full_path);
    for (std::size_t i = 1; i < g.files.size(); ++i)
      EXPECT_LT(g.files[i - 1].full_path, g.files[i].full_path);
  }
}

TEST(DuplicateJob, FastModeSamplesBigFilesButNeverMissesTheLastByte) {
  DuplicateTree tree;
  DuplicateState state;
  const auto groups = run(tree, DuplicateJobParams{}, state);
  bool big_found = false;
  for (const auto& g : groups) {
    // The last block is among the samples, so files that differ only in their final byte get
    // different digests even when sampled.
    for (const auto& f : g.files) EXPECT_EQ(f.name.find("last"), std::string::npos) << g.group_id;
    if (g.size == DuplicateTree::kBig) {
      // Without this flag the test would pass if no big group were found at all.
      big_found = true;
      // Equal samples do not prove equal contents, which is what probable tells the reader of a
      // group.
      EXPECT_TRUE(g.probable);
      EXPECT_EQ(g.count, 2u);
    } else {
      EXPECT_FALSE(g.probable) << "small files are hashed whole even in fast mode";
    }
  }
  EXPECT_TRUE(big_found);
}

TEST(DuplicateJob, OnlyFilesTheRealUserMayReadWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  DuplicateTree tree;
  DuplicateState state;
  for (const auto& g : run(tree, DuplicateJobParams{}, state))
    for (const auto& f : g.files) EXPECT_EQ(f.name.find("secret"), std::string::npos);
  // Hashing as root itself would have grouped them.
  state.running = true;
  // The same tree and state with only the rights changed, so a group of secret files can have no
  // other cause.
  run_duplicate_job({all_files(), DuplicateJobParams{}, tree.core(), &state, {}, /*as_real_user=*/false});
  bool secret = false;
  for (const auto& g : state.groups) secret = secret || g.files.front().name.starts_with("secret");
  EXPECT_TRUE(secret);
}

TEST(DuplicateJob, ChangedFilesEmptyResultsAndRejectedFilters) {
  DuplicateTree tree;
  // Touched after indexing: same content, but no longer the file the index recorded.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, (tree.root() / "five2").c_str(), times, 0);
  DuplicateState state;
  // five1 is still as recorded, but a single file makes no group, so the size 5 must vanish from
  // the results.
  for (const auto& g : run(tree, DuplicateJobParams{}, state)) EXPECT_NE(g.size, 5u);

  // Nothing selected with a shared size: empty, 100.
  auto one = all_files();
  one.search_content = "a.bin";
  state.groups.clear();
  EXPECT_TRUE(run(tree, DuplicateJobParams{}, state, one).empty());
  EXPECT_EQ(state.percent.load(), 100u);

  // A filter the matcher refuses: empty, 0.
  auto bad = all_files();
  // An opening parenthesis alone is not a valid regular expression.
  bad.mode = "regex";
  bad.search_content = "(";
  // The leftover group shows that a refused filter must empty the results and not merely add none.
  state.groups = {DuplicateGroup{}};
  EXPECT_TRUE(run(tree, DuplicateJobParams{}, state, bad).empty());
  EXPECT_EQ(state.percent.load(), 0u);
}

TEST(DuplicateJob, IndexEntryHashingForPeers) {
  DuplicateTree tree;
  const ntfs_cache::CoreData& core = *tree.core()->data;
  // 0 stands for not found, and the assertions after the loop stop the test if either name is
  // missing.
  std::uint32_t file = 0, folder = 0;
  for (std::uint32_t s = ntfs_cache::kFirstEntrySlot; s < core.slots[0].size(); ++s) {
    const std::string_view name = name_arena::interned_name_bytes(core.slots[0][s].name);
    if (name == "five1") file = s;
    if (name == "sub") folder = s;
  }
  ASSERT_NE(file, 0u);
  ASSERT_NE(folder, 0u);
  const auto& e = core.slots[0][file];
  const DuplicateJobParams p;
  // The asker passes the size and time it knows. They are compared with the peer's own entry, and
  // a difference of 1 in either means changed.
  const HashOutcome ok = hash_index_entry(core, 0, file, e.size, e.modified, true, p);
  EXPECT_EQ(ok.status, kHashed);
  EXPECT_EQ(ok.digest, XXH3_64bits("12345", 5));
  EXPECT_EQ(hash_index_entry(core, 0, file, e.size + 1, e.modified, true, p).status, kChanged);
  EXPECT_EQ(hash_index_entry(core, 0, file, e.size, e.modified + 1, false, p).status, kChanged);
  EXPECT_EQ(hash_index_entry(core, 0, folder, 0, core.slots[0][folder].modified, true, p).status, kNotFound);
  // A slot or drive number comes from another machine and may lie outside this index. Both cases
  // must answer not found instead of reading past the tables.
  EXPECT_EQ(hash_index_entry(core, 0, 1u << 30, 5, 0, true, p).status, kNotFound);
  EXPECT_EQ(hash_index_entry(core, 3, file, e.size, e.modified, true, p).status, kNotFound);
}

// A drive mounted from a peer: its files are hashed by the peer (here its own index of the same
// walk, answering through hash_index_entry) and grouped with local copies, local files first.
TEST(DuplicateJob, PeerDrivesAreHashedByThePeer) {
  // Under root the files are read as nobody, so the chmod calls open both folders to other users.
  base::testing::TempDir local_dir, peer_dir;
  ::chmod(local_dir.path().c_str(), 0755);
  ::chmod(peer_dir.path().c_str(), 0755);
  const std::string shared = pattern(5000, 9);
  write(local_dir / "mine.bin", shared);
  // Has the size of mine.bin but other content, so it becomes a candidate and must drop out by its
  // digest.
  write(local_dir / "other.bin", pattern(5000, 10));
  // Equal in size but different in content: these files fill the head batches and never form a
  // group.
  for (int i = 0; i < 300; ++i) write(peer_dir / ("p" + std::to_string(i) + ".bin"), pattern(64, 100 + i));
  write(peer_dir / "theirs.bin", shared);
  auto local_scan = ntfs_cache::scan_drive(local_dir.path().string(), [](std::string_view) {});
  auto peer_scan = ntfs_cache::scan_drive(peer_dir.path().string(), [](std::string_view) {});
  ASSERT_TRUE(local_scan && peer_scan);
  // Copied before peer_scan is moved into the peer's index. With equal slots on both sides, the
  // slot in a request names the same file for the asker and the peer.
  ntfs_cache::DriveScanResult mounted = *peer_scan;  // the mount holds the peer's own slots
  ntfs_cache::CoreData peer_core;
  peer_core.add_drive(std::move(*peer_scan), peer_dir.path().string(), "", true);
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  core->data->add_drive(std::move(*local_scan), local_dir.path().string(), "", true);
  core->data->add_drive(std::move(mounted), peer_dir.path().string(), "peer", false);
  // Only the index that is searched gets its views, once both drives are in it; peer_core is read
  // by drive and slot alone.
  core->data->build_views();

  int requests = 0;
  const PeerHasher peer = [&](const std::string& server, const ServerDrives& drives, const RemoteBatch& batch,
                              bool full, const DuplicateJobParams& params, OutcomeMap& outcomes) {
    EXPECT_EQ(server, "peer");
    ++requests;
    // The position counts within the server's drives and is also the drive number on the peer.
    // Here position 0 is drive 0 there but drive 1 in this index, and the outcome must be stored
    // under the latter.
    for (const auto& [position, files] : batch)
      for (const RemoteFile& f : files)
        outcomes[outcome_key(drives.drives[position], f.slot)] =
            hash_index_entry(peer_core, position, f.slot, f.size, f.modified, full, params);
    // True says that the batch was answered.
    return true;
  };
  DuplicateState state;
  state.running = true;
  run_duplicate_job({all_files(), DuplicateJobParams{}, core, &state, peer, true});
  ASSERT_EQ(state.groups.size(), 1u);
  const DuplicateGroup& g = state.groups[0];
  ASSERT_EQ(g.count, 2u);
  EXPECT_EQ(g.files[0].server_name, "");
  EXPECT_EQ(g.files[0].name, "mine.bin");
  EXPECT_EQ(g.files[1].server_name, "peer");
  EXPECT_EQ(g.files[1].name, "theirs.bin");
  EXPECT_EQ(g.sample_server, "");
  // Head phase: 300 peer files of 64 bytes and theirs.bin go out as 256 + 45; full phase: one.
  EXPECT_EQ(requests, 3);

  // Without a way to reach the peer, its files leave the job and nothing is grouped.
  state.groups.clear();
  state.running = true;
  // mine.bin and other.bin still share a size, but their contents differ, so no group is left.
  // Losing the peer does not keep the job from reaching 100.
  run_duplicate_job({all_files(), DuplicateJobParams{}, core, &state, {}, true});
  EXPECT_TRUE(state.groups.empty());
  EXPECT_EQ(state.percent.load(), 100u);
}

// The phase counts a poll sees while the job runs, read at each peer request (the job waits for
// it): the heads of every candidate first, then the contents of those whose heads agree, each
// phase counting its own files and bytes from 0, and the search marked done at the end.
TEST(DuplicateProgressTest, PhasesCountTheirOwnFilesAndBytes) {
  base::testing::TempDir peer_dir;
  ::chmod(peer_dir.path().c_str(), 0755);
  for (int i = 0; i < 300; ++i) write(peer_dir / ("p" + std::to_string(i) + ".bin"), pattern(64, 100 + i));
  write(peer_dir / "a1.bin", pattern(5000, 7));
  write(peer_dir / "a2.bin", pattern(5000, 7));
  auto peer_scan = ntfs_cache::scan_drive(peer_dir.path().string(), [](std::string_view) {});
  ASSERT_TRUE(peer_scan);
  ntfs_cache::DriveScanResult mounted = *peer_scan;
  ntfs_cache::CoreData peer_core;
  peer_core.add_drive(std::move(*peer_scan), peer_dir.path().string(), "", true);
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  // No local drive is added, so the counts can move only through peer requests.
  core->data->add_drive(std::move(mounted), peer_dir.path().string(), "peer", false);
  core->data->build_views();

  DuplicateState state;
  EXPECT_FALSE(state.searched.load());
  struct Seen {
    DuplicatePhase phase;
    std::uint64_t files_done, files_total, bytes_done, bytes_total;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  const PeerHasher peer = [&](const std::string&, const ServerDrives& drives, const RemoteBatch& batch,
                              bool full, const DuplicateJobParams& params, OutcomeMap& outcomes) {
    // Recorded before this batch is answered, so the first entry of each phase shows 0 done and
    // the second shows what the first batch added.
    seen.push_back({state.phase.load(), state.phase_files_done.load(), state.phase_files_total.load(),
                    state.phase_bytes_done.load(), state.phase_bytes_total.load()});
    for (const auto& [position, files] : batch)
      for (const RemoteFile& f : files)
        outcomes[outcome_key(drives.drives[position], f.slot)] =
            hash_index_entry(peer_core, position, f.slot, f.size, f.modified, full, params);
    return true;
  };
  state.running = true;
  run_duplicate_job({all_files(), DuplicateJobParams{}, core, &state, peer, true});
  ASSERT_EQ(state.groups.size(), 1u);
  // Heads: 302 files, 300 x 64 + 2 x 4096 bytes, in batches of 256 (the two large files first);
  // contents: the two large files whole.
  const std::vector<Seen> want{
      {DuplicatePhase::heads, 0, 302, 0, 27392},
      {DuplicatePhase::heads, 256, 302, 2 * 4096 + 254 * 64, 27392},
      {DuplicatePhase::contents, 0, 2, 0, 10000},
  };
  // The second entry stands at 8192 + 254 x 64 = 24448 of 27392 bytes. The 46 small files left
  // over bring the missing 2944.
  EXPECT_EQ(seen, want);
  // The phase returns to idle, but the counts of the contents phase stay readable after the job.
  EXPECT_EQ(state.phase.load(), DuplicatePhase::idle);
  EXPECT_EQ(state.phase_files_done.load(), 2u);
  EXPECT_TRUE(state.searched.load());
}

TEST(DuplicateProgressTest, StaysBelowHundredUntilAllIsCredited) {
  DuplicateState state;
  DuplicateProgress p;
  p.state = &state;
  p.total_units = 1000;
  add_progress_units(p, 0);
  EXPECT_EQ(state.percent.load(), 0u);
  add_progress_units(p, 500);
  EXPECT_EQ(state.percent.load(), 50u);
  add_progress_units(p, 499);
  // 999 of 1000 is 99.9 percent and is rounded down, so 100 is not shown while a unit is missing.
  EXPECT_EQ(state.percent.load(), 99u);
  p.total_units = 800;  // candidates dropped out: the recomputation may jump, never past 100
  refresh_progress(p);
  // 999 of 800 would be 124 percent and is cut to 100.
  EXPECT_EQ(state.percent.load(), 100u);
  p.total_units = 5000;
  refresh_progress(p);
  // 999 of 5000 would be 19 percent; the higher value already shown is kept.
  EXPECT_EQ(state.percent.load(), 100u) << "the percent never falls while a job runs";
}

TEST(RemoteBatches, SplitByCountAndBytesMarkFailuresUnderLocalDrives) {
  DuplicateJobParams params;
  params.fast_mode = false;
  RemoteBatch small;
  // Slots 0 to 149 go to position 2 and 150 to 299 to position 0. In ascending order the first
  // batch takes all 150 files of position 0 and 106 of position 2, which leaves 44 for the second.
  for (std::uint32_t i = 0; i < 300; ++i) small[i < 150 ? 2 : 0].push_back({i, 10, 1});
  auto batches = split_remote_batches(small, true, params);
  ASSERT_EQ(batches.size(), 2u);
  std::size_t first = 0, second = 0;
  for (auto& [pos, files] : batches[0]) first += files.size();
  for (auto& [pos, files] : batches[1]) second += files.size();
  EXPECT_EQ(first, 256u);
  EXPECT_EQ(second, 44u);
  EXPECT_EQ(batches[0].begin()->first, 0) << "position 0 is sent first";

  RemoteBatch big;
  // Each file is 100 MiB. In the full phase no two of them fit in one batch, and a file is sent
  // even when it fills a batch alone. For the heads all three cost only 12288 bytes.
  for (std::uint32_t i = 0; i < 3; ++i) big[0].push_back({i, 100ull << 20, 1});
  EXPECT_EQ(split_remote_batches(big, true, params).size(), 3u);
  EXPECT_EQ(split_remote_batches(big, false, params).size(), 1u) << "head phase costs 4096 each";

  ntfs_cache::CoreData core;
  core.slots.resize(4);
  // Drives 1 and 3 carry the same server name, so they form one entry, in which drive 3 has
  // position 1.
  core.server_names = {"", "peer", "other", "peer"};
  core.local_flags = {1, 0, 0};  // drive 3 has no flag: remote
  const ServerDriveMap servers = map_remote_drives(core);
  ASSERT_EQ(servers.at("peer").drives, (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(servers.at("peer").position.at(3), 1);
  OutcomeMap outcomes;
  // The keys are positions, not drive numbers: position 1 of this server is drive 3, so slot 7 is
  // marked under drive 3. Position 9 does not exist, so its file is marked under drive 9 and still
  // gets an outcome.
  RemoteBatch batch{{1, {{7, 1, 1}}}, {9, {{8, 1, 1}}}};
  mark_batch_failed(outcomes, servers.at("peer"), batch, kFailed);
  EXPECT_EQ(outcomes.at(outcome_key(3, 7)).status, kFailed);
  EXPECT_TRUE(outcomes.contains(outcome_key(9, 8))) << "a position out of range stands for itself";
}

}  // namespace
}  // namespace vandrelle::com::duplicate
