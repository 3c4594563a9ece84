#include "core/platform/work_folder.hpp"

#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace vandrelle::platform {
namespace {

namespace fs = std::filesystem;

// A working folder with its settings folder, a folder beside it whose name starts with the working
// folder's, and links both ways.
class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_ / "config");
    std::ofstream(work_ / "config" / "login_token.key") << "key";
    fs::create_directories(root_ / "work-other");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "f.txt") << "f";
    fs::create_directory_symlink(work_ / "config", root_ / "outside" / "into-config");
    fs::create_directory_symlink(root_ / "outside", work_ / "out-link");
  }

  base::testing::TempDir tmp_{"vandrelle-work-folder-"};
  fs::path root_ = tmp_.path();
  fs::path work_ = root_ / "work";
};

TEST_F(WorkFolderTest, PathsAreJudgedWithTheirLinksResolved) {
  const WorkFolder guard(work_);
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {work_, true},
      {work_ / "config" / "login_token.key", true},
      {work_ / "config" / "update_signing_key", true},  // not there yet
      {work_ / "new" / "deeper" / "file", true},
      {root_ / "outside" / "into-config" / "login_token.key", true},  // a link elsewhere leading in
      {root_ / "outside" / "into-config" / ".." / "certs", true},
      {root_ / "outside" / ".." / "work" / "config", true},
      {root_ / "work-other", false},  // shares the name's start only
      {root_ / "outside" / "f.txt", false},
      {work_ / "out-link" / "f.txt", false},  // written below, but the file lives elsewhere
      {root_, false},                         // a folder that holds the working folder
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.holds(c.path), c.inside) << c.path;
  // Relative paths count from the current directory.
  const fs::path before = fs::current_path();
  fs::current_path(work_);
  EXPECT_TRUE(guard.holds("config"));
  EXPECT_TRUE(WorkFolder::current().holds(work_ / "config"));
  EXPECT_FALSE(WorkFolder::current().holds(root_ / "outside"));
  fs::current_path(before);
  // A guard of nothing refuses nothing.
  EXPECT_FALSE(WorkFolder().holds(work_ / "config"));
}

TEST_F(WorkFolderTest, OpenFilesAreJudgedByWhereTheKernelHasThem) {
  const WorkFolder guard(work_);
  const auto open = [](const fs::path& path, int flags) {
    return base::UniqueFd(::open(path.c_str(), flags));
  };
  EXPECT_TRUE(guard.holds_fd(open(work_, O_PATH | O_DIRECTORY).get()));
  EXPECT_TRUE(guard.holds_fd(open(work_ / "config" / "login_token.key", O_RDONLY).get()));
  EXPECT_TRUE(guard.holds_fd(open(root_ / "outside" / "into-config", O_PATH | O_DIRECTORY).get()));
  EXPECT_FALSE(guard.holds_fd(open(root_ / "outside", O_PATH | O_DIRECTORY).get()));
  EXPECT_FALSE(guard.holds_fd(open(work_ / "out-link" / "f.txt", O_RDONLY).get()));
  EXPECT_FALSE(guard.holds_fd(open(root_ / "work-other", O_PATH | O_DIRECTORY).get()));
  // A descriptor that is no file, and a folder removed since it was opened, fail closed.
  EXPECT_TRUE(guard.holds_fd(-1));
  fs::create_directories(root_ / "gone");
  const base::UniqueFd gone = open(root_ / "gone", O_PATH | O_DIRECTORY);
  fs::remove(root_ / "gone");
  EXPECT_TRUE(guard.holds_fd(gone.get()));
}

// A bind mount shows the whole working folder under another name; a test process that may make
// one (root in a mount namespace of its own) checks that the other name counts too.
TEST_F(WorkFolderTest, ABindMountOfTheFolderIsTheFolder) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace for this process";
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  fs::create_directories(root_ / "mirror");
  ASSERT_EQ(::mount(work_.c_str(), (root_ / "mirror").c_str(), nullptr, MS_BIND, nullptr), 0);
  const WorkFolder guard(work_);
  EXPECT_TRUE(guard.holds(root_ / "mirror" / "config" / "login_token.key"));
  EXPECT_TRUE(guard.holds(root_ / "mirror" / "config" / "update_signing_key"));
  {
    const base::UniqueFd mirror(::open((root_ / "mirror").c_str(), O_PATH | O_DIRECTORY));
    EXPECT_TRUE(guard.holds_fd(mirror.get()));
  }
  // Unmounted before the folder is removed, which would otherwise stop at the mount point.
  ::umount2((root_ / "mirror").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vandrelle::platform
