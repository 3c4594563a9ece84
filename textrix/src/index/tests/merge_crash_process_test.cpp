// A process killed with SIGKILL in the middle of a merge: the last committed index stays readable
// with every committed document, and the next writer removes the merge's half-written files.
#include <chrono>
#include <filesystem>
#include <numeric>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"

namespace textrix {
namespace {

// A snapshot of the bare names. A file created while the folder is being listed may be missed, so
// the wait for the merge below lists repeatedly.
std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// The 32-hex-digit segment id a file name starts with, or nothing.
std::optional<std::string> segment_of(const std::string& name) {
  // The length test comes first so that index 32 exists: 32 characters of id and the dot make 33.
  // Names of another shape give nothing and are ignored by the callers.
  if (name.size() < 33 || name[32] != '.') return std::nullopt;
  return name.substr(0, 32);
}

// The parent commits six segments, a forked child merges them, and the parent kills it once a file
// of a seventh segment shows up. The same folder is then reopened twice over: first to read, then
// to write.
TEST(MergeCrashProcessTest, KillDuringAMergeKeepsTheCommittedIndex) {
  vandrelle::base::testing::TempDir dir;
  constexpr std::uint64_t kDocs = 24'000;
  std::set<std::string> committed_segments;
  {
    auto index = Index::create_in_dir(dir.path(), test::test_schema());
    ASSERT_TRUE(index.has_value());
    auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    for (std::uint64_t id = 0; id < kDocs; ++id) {
      std::string body;
      // Spreads the words over a vocabulary of 5000: document 1 at w = 2 gets (31 + 34) % 5000, so
      // "w65". The volume matters, because the merge must run long enough to be caught.
      for (std::uint64_t w = 0; w < 24; ++w) body += "w" + std::to_string((id * 31 + w * 17) % 5000) + " ";
      ASSERT_TRUE((*writer)->add_document(test::make_doc(id, body, "t" + std::to_string(id % 9))));
      // True at ids 3999, 7999 and so on up to 23999, which gives six commits and leaves no
      // document uncommitted.
      if (id % 4000 == 3999) {
        ASSERT_TRUE((*writer)->commit().has_value());
      }
    }
    const std::vector<SegmentMeta> metas = *index->searchable_segment_metas();
    for (const SegmentMeta& m : metas) committed_segments.insert(m.id().plain());
  }
  // Confirms one segment per commit; the scope above has also ended the first writer before the
  // fork.
  ASSERT_EQ(committed_segments.size(), 6u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The merging process; it never returns to the test runner.
    auto index = Index::open_in_dir(dir.path());
    if (!index) _exit(2);
    auto writer = IndexWriter::open(*index, 100'000'000);
    if (!writer) _exit(3);
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    std::vector<SegmentId> ids;
    const std::vector<SegmentMeta> metas = *index->searchable_segment_metas();
    for (const SegmentMeta& m : metas) ids.push_back(m.id());
    // The merge runs in the background, so the child must wait for it below or it would exit at
    // once.
    if (!(*writer)->merge(ids)) _exit(4);
    (void)(*writer)->wait_merges();
    _exit(0);
  }
  // Kill it as soon as the merged segment's first file appears.
  bool seen_partial = false;
  // Gives up after 20'000 rounds, at least four seconds of sleeping.
  for (int i = 0; i < 20'000 && !seen_partial; ++i) {
    for (const std::string& name : file_names(dir.path())) {
      const auto segment = segment_of(name);
      // With the merge policy off and no documents added, an unknown segment id can come only from
      // the requested merge.
      if (segment && !committed_segments.contains(*segment)) seen_partial = true;
    }
    if (!seen_partial) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // SIGKILL cannot be caught, so no destructor in the child tidies up. It is sent even if nothing
  // was seen, which keeps waitpid from blocking on a stuck child.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(seen_partial) << "the merge never started";
  // Also fails if the child left early with one of its error codes 2 to 4.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the merge finished before it could be killed";

  auto index = Index::open_in_dir(dir.path());
  ASSERT_TRUE(index.has_value());
  std::vector<std::uint64_t> expected(kDocs);
  std::iota(expected.begin(), expected.end(), 0);
  // The ids come back sorted, so a lost document and one visible in two segments would both show.
  EXPECT_EQ(test::alive_ids(*index), expected);
  std::set<std::string> in_meta;
  const std::vector<SegmentMeta> metas = *index->searchable_segment_metas();
  for (const SegmentMeta& m : metas) in_meta.insert(m.id().plain());
  EXPECT_EQ(in_meta, committed_segments);

  // The next writer's first commit collects the half-written segment.
  {
    auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    // Nothing was added, yet this commit still triggers the file collection.
    ASSERT_TRUE((*writer)->commit().has_value());
  }
  for (const std::string& name : file_names(dir.path())) {
    const auto segment = segment_of(name);
    EXPECT_TRUE(!segment || committed_segments.contains(*segment)) << name;
  }
}

}  // namespace
}  // namespace textrix
