#include "core/platform/read_as_user.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace vandrelle::platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kShared = 4242;  // a group the test user belongs to only through its supplementary list

void make_file(const std::filesystem::path& path, mode_t mode, gid_t group) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// errno of opening for reading, 0 on success.
int open_error(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? 0 : errno;
}

TEST(ReadAsUser, KernelChecksModeGroupsAndFoldersForThisThreadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testing::TempDir tmp;
  const auto open_dir = tmp.path() / "open";
  const auto closed_dir = tmp.path() / "closed";
  std::filesystem::create_directories(open_dir);
  std::filesystem::create_directories(closed_dir);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(open_dir.c_str(), 0755);
  ::chmod(closed_dir.c_str(), 0700);
  make_file(open_dir / "root_only", 0600, 0);
  make_file(open_dir / "group_read", 0640, kShared);
  make_file(open_dir / "world_read", 0644, 0);
  make_file(closed_dir / "world_read", 0644, 0);

  struct Case {
    const char* label;
    std::vector<gid_t> groups;
    std::filesystem::path path;
    int expect;
  };
  const Case cases[] = {
      {"owner-only file", {kNobody, kShared}, open_dir / "root_only", EACCES},
      {"group file, user in group", {kNobody, kShared}, open_dir / "group_read", 0},
      {"group file, user not in group", {kNobody}, open_dir / "group_read", EACCES},
      {"world-readable file", {kNobody}, open_dir / "world_read", 0},
      {"readable file in a folder the user cannot enter", {kNobody}, closed_dir / "world_read", EACCES},
  };
  // A thread that was running before any switch answers for "the rest of the process".
  const int rounds = static_cast<int>(std::size(cases));
  std::atomic<int> asked{0}, answered{0}, other_result{-1};
  std::thread other([&] {
    for (int i = 1; i <= rounds; ++i) {
      while (asked.load() < i) std::this_thread::yield();
      other_result = open_error(open_dir / "root_only");
      answered = i;
    }
  });
  int round = 0;
  for (const Case& c : cases) {
    const std::optional<FileIdentity> user = FileIdentity{kNobody, kNobody, c.groups};
    ReadAsUser guard(user);
    EXPECT_TRUE(guard.active()) << c.label;
    EXPECT_EQ(open_error(c.path), c.expect) << c.label;
    // A thread that was running before the switch keeps root's rights. (A thread started under
    // the guard would inherit the identity, as every new thread inherits its creator's.)
    asked = ++round;
    while (answered.load() < round) std::this_thread::yield();
    EXPECT_EQ(other_result.load(), 0) << c.label;
  }
  other.join();
  // The guard is gone: root's rights are back on this thread, nested guards restore in turn.
  EXPECT_EQ(open_error(open_dir / "root_only"), 0);
  {
    const std::optional<FileIdentity> outer = FileIdentity{kNobody, kNobody, {kNobody, kShared}};
    ReadAsUser first(outer);
    {
      const std::optional<FileIdentity> inner = FileIdentity{kNobody, kNobody, {kNobody}};
      ReadAsUser second(inner);
      EXPECT_EQ(open_error(open_dir / "group_read"), EACCES);
    }
    EXPECT_EQ(open_error(open_dir / "group_read"), 0);
  }
  EXPECT_EQ(open_error(open_dir / "root_only"), 0);
}

TEST(ReadAsUser, NoIdentityChangesNothing) {
  ReadAsUser guard(std::nullopt);
  EXPECT_FALSE(guard.active());
  const std::optional<FileIdentity> root = FileIdentity{0, 0, {}};
  ReadAsUser as_root(root);
  EXPECT_FALSE(as_root.active());
}

}  // namespace
}  // namespace vandrelle::platform
