#include "base/atomic_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::base {
namespace {

namespace stdfs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Everything in the folder but the named files: leftovers of a failed write.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::testing::TempDir tmp_{"vandrelle-fs-"};
  stdfs::path dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, CreatesWithRequestedModeAndKeepsExistingMode) {
  const auto p = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomic(p, "first", {.new_file_mode = 0600}));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_file(p).value(), "first");

  // A file the user opened up stays as the user left it.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(p, "second", {.new_file_mode = 0600}));
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(read_file(p).value(), "second");

  ASSERT_TRUE(write_file_atomic(p, "third", {.force_mode = 0600}));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, CreatesMissingParentsOnlyWhenAsked) {
  const auto p = dir_ / "a" / "b" / "f.json";
  auto refused = write_file_atomic(p, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), FileError::Code::kIo);
  EXPECT_NE(refused.error().message().find(p.parent_path().string()), std::string::npos);
  ASSERT_TRUE(write_file_atomic(p, "x", {.create_parents = true}));
  EXPECT_EQ(read_file(p).value(), "x");
}

TEST_F(AtomicFileTest, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  // A folder in the target's place makes the final rename fail after the text was written.
  const auto p = dir_ / "taken";
  stdfs::create_directory(p);
  std::ofstream(p / "inside") << "keep";
  auto result = write_file_atomic(p, "new text");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("could not replace"), std::string::npos);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(p / "inside").value(), "keep");
}

TEST_F(AtomicFileTest, WritesThroughLinksAndKeepsTheOwner) {
  const auto real = dir_ / "real.json";
  const auto link = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomic(real, "old"));
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new"));
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(read_file(real).value(), "new");

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_file_atomic(real, "newer", {.new_file_mode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read_file(real).value(), "newer");
}

TEST_F(AtomicFileTest, EmptyAndLargeContentRoundTrip) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(p, ""));
  EXPECT_EQ(read_file(p).value(), "");
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(write_file_atomic(p, big));
  EXPECT_EQ(read_file(p).value(), big);
  EXPECT_FALSE(read_file(dir_ / "missing"));
}

}  // namespace
}  // namespace vandrelle::base
