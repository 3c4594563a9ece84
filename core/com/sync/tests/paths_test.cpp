#include "core/com/sync/paths.hpp"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::sync {
namespace {

namespace fs = std::filesystem;

TEST(SyncPaths, NormalisedRelativePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\c", "a/b/c"}, {"./", ""},           {"a//b/", "a/b"}, {"a/../b", "a/b"},
      {"..", ""},           {"../../etc", "etc"}, {"A/B", "A/B"},   {" a / b", " a / b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_rel_path(in), out) << in;
  EXPECT_EQ(split_sync_path(""), fs::path());
}

TEST(SyncPaths, InternalAndIgnoredPaths) {
  EXPECT_TRUE(is_sync_internal_path(".vandrelle-sync"));
  EXPECT_TRUE(is_sync_internal_path(".vandrelle-sync\\tmp\\x"));
  EXPECT_FALSE(is_sync_internal_path("x/.vandrelle-sync"));
  EXPECT_FALSE(is_sync_internal_path(".Vandrelle-sync"));
  const std::vector<std::string> patterns = {"  ", "/build/", "node_modules"};
  const std::pair<const char*, bool> cases[] = {
      {"a/build/x", true}, {"build/x", false}, {"a/node_modules_old/x", true}, {"src/main.c", false}};
  for (auto [path, hit] : cases) EXPECT_EQ(matches_sync_ignore_patterns(path, patterns), hit) << path;
  EXPECT_FALSE(matches_sync_ignore_patterns("a", {}));
}

TEST(SyncPaths, ResolveNamesOnlyEnabledRootsAndDropsUnsafeParts) {
  settings_records::SyncConfig config;
  config.roots = {{"r1", "one", "/data/one", true, {}}, {"r2", "two", "/data/two", false, {}}};
  EXPECT_EQ(resolve_sync_path(config, "r2", "x").error().message, "Unknown root");
  EXPECT_EQ(resolve_sync_path(config, "", "x").error().message, "Unknown root");
  const std::pair<const char*, const char*> cases[] = {
      {" a / b ", "/data/one/a/b"}, {"c:/x", "/data/one/x"},   {"", "/data/one"},
      {"../..", "/data/one"},       {"a\\b", "/data/one/a/b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(resolve_sync_path(config, "r1", in)->full(), fs::path(out)) << in;
}

TEST(SyncPaths, NamePartsTmpNamesAndCacheNames) {
  EXPECT_EQ(sanitize_name_part("...", "deleted"), "deleted");
  EXPECT_EQ(sanitize_name_part("Résumé 1.txt", "x"), "R_sum__1.txt");
  EXPECT_EQ(sanitize_name_part(std::string(100, 'd'), "x").size(), 64u);
  const std::string tmp = sync_tmp_rel("a:b/c", "download");
  EXPECT_TRUE(tmp.starts_with(".vandrelle-sync/tmp/")) << tmp;
  EXPECT_TRUE(tmp.ends_with("-download-ab_c.tmp")) << tmp;
  EXPECT_TRUE(sync_tmp_rel("", "copy").ends_with("-copy-root.tmp"));
  EXPECT_TRUE(incoming_cache_rel(std::string(64, 'A')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_EQ(incoming_cache_rel(bad).error().message, "invalid content_hash");
}

// A peer may name any path: nothing reaches outside the root through a symbolic link.
TEST(SyncRootDir, LinksInsideTheRootLeadNowhere) {
  base::testing::TempDir tmp("sync-beneath-");
  fs::create_directories(tmp / "root/real");
  fs::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside/secret") << "secret";
  fs::create_directory_symlink(tmp / "outside", tmp / "root/link");
  fs::create_symlink(tmp / "outside/secret", tmp / "root/file-link");
  auto root = RootDir::open(tmp / "root");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->open_file("link/secret", O_RDONLY));
  EXPECT_FALSE(root->open_file("link/new", O_WRONLY | O_CREAT));
  EXPECT_FALSE(root->open_file("file-link", O_RDONLY));
  EXPECT_FALSE(root->open_dir("link/sub", true));
  EXPECT_FALSE(root->rename("real", "link/moved"));
  EXPECT_FALSE(root->lstat("link/secret"));
  EXPECT_EQ(fs::directory_iterator(tmp / "outside")->path().filename(), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "outside"), fs::directory_iterator()), 1);
  // Ordinary paths work, and folders are made on the way.
  auto made = root->open_file("real/deep/new.txt", O_WRONLY | O_CREAT);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::exists(tmp / "root/real/deep/new.txt"));
}

// A missing folder on the way means nothing is there; a link on the way stays a failure, which
// names the path and the system's cause in its text and carries the errno for callers that decide.
TEST(SyncRootDir, LstatTellsNothingThereFromAFailure) {
  base::testing::TempDir tmp("sync-lstat-");
  fs::create_directories(tmp / "root/dir");
  fs::create_directories(tmp / "outside");
  std::ofstream(tmp / "root/file") << "x";
  fs::create_directory_symlink(tmp / "outside", tmp / "root/link");
  auto root = RootDir::open(tmp / "root");
  ASSERT_TRUE(root);
  for (const char* nothing : {"missing/x", "dir/missing/x", "file/x", "dir/x"}) {
    auto st = root->lstat(nothing);
    ASSERT_TRUE(st) << nothing << ": " << st.error().message;
    EXPECT_FALSE(*st) << nothing;
  }
  auto through_link = root->lstat("link/x");
  ASSERT_FALSE(through_link);
  const SyncError& error = through_link.error();
  EXPECT_EQ(error.cause, SyncFailure::file_system);
  EXPECT_NE(error.os_errno, 0);
  EXPECT_EQ(error.message, "link: " + os_error(error.os_errno));
  EXPECT_EQ(root->rename("", "x").error(), (SyncError{SyncFailure::request, "cannot rename the root", 0}));
}

// One handle installs a page's files through the sync's own folders, held open between calls:
// what it does there must stay what a fresh handle would do after those folders go or change.
TEST(SyncRootDir, TheSyncFoldersHeldOpenFollowWhatHappensToThem) {
  base::testing::TempDir dir("vandrelle-sync-root-");
  auto root = RootDir::open(dir.path());
  ASSERT_TRUE(root);
  const std::string cache = ".vandrelle-sync/incoming/" + std::string(64, 'a');
  EXPECT_EQ(root->lstat(cache).value(), std::nullopt);  // no folder yet: nothing there, not held
  ASSERT_TRUE(root->open_file(cache, O_RDWR | O_CREAT));
  ASSERT_TRUE(root->link(cache, ".vandrelle-sync/tmp/x.tmp"));
  ASSERT_TRUE(root->rename(".vandrelle-sync/tmp/x.tmp", "docs/x.txt"));
  EXPECT_TRUE(fs::exists(dir / "docs/x.txt"));

  // The work directory cleared by hand: the next calls make it anew instead of writing into the
  // removed folders.
  fs::remove_all(dir / ".vandrelle-sync");
  EXPECT_EQ(root->lstat(cache).value(), std::nullopt);
  ASSERT_TRUE(root->open_file(cache, O_RDWR | O_CREAT));
  EXPECT_TRUE(fs::exists(dir / cache));
  ASSERT_TRUE(root->link(cache, ".vandrelle-sync/tmp/y.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".vandrelle-sync/tmp/y.tmp"));
  ASSERT_TRUE(root->unlink(cache));
  EXPECT_FALSE(fs::exists(dir / cache));

  // Each handle holds its own: a moved one still works, the one it came from holds nothing.
  RootDir moved = std::move(*root);
  EXPECT_TRUE(moved.lstat(".vandrelle-sync/tmp/y.tmp").value());
}

TEST(SyncRootDir, TrashMovesWholeTreesAndIgnoresMissingPaths) {
  base::testing::TempDir tmp("sync-trash-");
  fs::create_directories(tmp / "docs/sub");
  std::ofstream(tmp / "docs/sub/a.txt") << "a";
  auto root = RootDir::open(tmp.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(move_to_sync_trash(*root, "missing"));
  EXPECT_FALSE(fs::exists(tmp / ".vandrelle-sync"));
  ASSERT_TRUE(move_to_sync_trash(*root, "docs"));
  EXPECT_FALSE(fs::exists(tmp / "docs"));
  auto item = fs::directory_iterator(tmp / ".vandrelle-sync/trash");
  EXPECT_TRUE(item->path().filename().string().ends_with("-docs"));
  EXPECT_TRUE(fs::exists(item->path() / "sub/a.txt"));
}

// The daemon's working folder (its current directory) is no sync root, and below a root that holds
// it no peer reaches into it.
TEST(SyncRootDir, TheWorkingFolderIsNeverSynchronised) {
  base::testing::TempDir tmp("sync-work-");
  fs::create_directories(tmp / "home/app/config");
  const fs::path before = fs::current_path();
  fs::current_path(tmp / "home/app");
  EXPECT_FALSE(RootDir::open(tmp / "home/app"));
  EXPECT_FALSE(RootDir::open(tmp / "home/app/config"));
  auto home = RootDir::open(tmp / "home");
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->open_file("app/config/update_signing_key", O_WRONLY | O_CREAT));
  EXPECT_FALSE(home->open_file("app/new/file", O_WRONLY | O_CREAT));
  EXPECT_FALSE(home->open_dir("app/config"));
  EXPECT_TRUE(home->open_file("other/file", O_WRONLY | O_CREAT));
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(tmp / "home/app/config"));
  EXPECT_FALSE(fs::exists(tmp / "home/app/new"));
}

}  // namespace
}  // namespace vandrelle::com::sync
