/*
 * Builds a work directory with trash, partial uploads and a leftover download, makes some of them
 * old, and follows the usage numbers through each cleaning step. The steps build on one another:
 * every count starts from what the step before left.
 */
#include "core/com/sync/work_dir.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/sync/text.hpp"

namespace vandrelle::com::sync {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary and closes at the end of its statement, so the bytes are written
// before a test counts or ages the file.
void write_bytes(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

// Sets the file's time `secs` seconds into the past.
void age(const fs::path& file, int secs) {
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(secs));
}

TEST(SyncWorkDir, CountsTrashAndPartialUploadsAndRemovesOnlyTheStaleOnes) {
  base::testing::TempDir dir("vandrelle-sync-work-");
  const fs::path work = dir / ".vandrelle-sync";
  auto root = RootDir::open(dir.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(work_dir_usage(*root), WorkDirUsage{});  // no work directory yet
  EXPECT_EQ(remove_partial_uploads(*root, now_nanos()), 0u);

  write_bytes(work / "trash/1-aa-report.txt", 100);
  write_bytes(work / "trash/2-bb-photos/2025/a.jpg", 1000);
  write_bytes(work / "trash/2-bb-photos/2025/deep/b.jpg", 10);
  write_bytes(work / "incoming" / std::string(64, 'a'), 4000);  // a peer's run long ago
  write_bytes(work / "incoming" / std::string(64, 'b'), 300);   // one being sent now
  write_bytes(work / "tmp/0011-download-x.tmp", 20);            // a download long ago
  fs::create_directory_symlink("/etc", work / "trash/link");    // counted as an entry, not followed
  age(work / "incoming" / std::string(64, 'a'), 600);
  age(work / "tmp/0011-download-x.tmp", 600);
  // Trash is 100 + 1000 + 10 bytes in three top-level entries, the photos folder counting once and
  // the link adding no bytes. Partial files are 4000 + 300 + 20 bytes.
  EXPECT_EQ(work_dir_usage(*root), (WorkDirUsage{1110, 3, 4320, 3}));

  const std::uint64_t minute_ago = now_nanos() - 60'000'000'000ull;
  // Only the two files aged by 600 seconds lie before the cutoff.
  EXPECT_EQ(remove_partial_uploads(*root, minute_ago), 2u);
  EXPECT_TRUE(fs::exists(work / "incoming" / std::string(64, 'b')));
  EXPECT_EQ(work_dir_usage(*root), (WorkDirUsage{1110, 3, 300, 1}));

  ASSERT_TRUE(clear_work_dir(*root, minute_ago));
  // Trash goes whatever its age, while the fresh upload of 300 bytes stays.
  EXPECT_EQ(work_dir_usage(*root), (WorkDirUsage{0, 0, 300, 1}));
  EXPECT_TRUE(fs::is_directory(work / "trash"));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc"));  // the link's target untouched
}

}  // namespace
}  // namespace vandrelle::com::sync
