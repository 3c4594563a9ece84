#include "base/atomic_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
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

TEST_F(AtomicFileTest, SetsTheAskedModeExactlyAndNeverWidens) {
  // The mask must not decide: a permissive one would otherwise open a public file to writes by
  // everybody, a strict one would hide it.
  const mode_t old_mask = ::umask(0);
  const auto p = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomic(p, "first"));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_file(p).value(), "first");
  const auto cert = dir_ / "crt.crt";
  ::umask(077);
  ASSERT_TRUE(write_file_atomic(cert, "pem", {.new_file_mode = 0644}));
  EXPECT_EQ(mode_of(cert), 0644u);
  ::umask(old_mask);

  // Existing file mode -> mode after a write asking 0600 (or forcing it).
  struct Case {
    mode_t before;
    std::optional<mode_t> force;
    mode_t after;
  };
  const Case cases[] = {
      {0666, std::nullopt, 0600},                              // wider than asked: narrowed
      {0640, std::nullopt, 0600}, {0400, std::nullopt, 0400},  // narrowed by the user: stays
      {0400, 0600, 0600},                                      // forced: exactly
      {0666, 0600, 0600},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    ASSERT_TRUE(write_file_atomic(p, "again", {.force_mode = c.force}));
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "crt.crt"}));
}

// The daemon's own folders and store files are owner-only from their creation, whatever the mask;
// what exists already is left as it is.
TEST_F(AtomicFileTest, PrivateFoldersAndFilesIgnoreTheMask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(std::to_string(mask));
    const stdfs::path top = dir_ / ("mask" + std::to_string(mask));
    const mode_t old_mask = ::umask(mask);
    const auto folders = make_private_folders(top / "a" / "b");
    const auto file = ensure_private_file(top / "a" / "store.sqlite");
    ::umask(old_mask);
    ASSERT_TRUE(folders) << folders.error().message();
    ASSERT_TRUE(file) << file.error().message();
    for (const stdfs::path& level : {top, top / "a", top / "a" / "b"})
      EXPECT_EQ(mode_of(level), 0700u) << level;
    EXPECT_EQ(mode_of(top / "a" / "store.sqlite"), 0600u);
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folders(dir_ / "c"));
  EXPECT_EQ(mode_of(dir_), 0755u) << "an existing level keeps its mode";
  std::ofstream(dir_ / "kept") << "data";
  ASSERT_EQ(::chmod((dir_ / "kept").c_str(), 0640), 0);
  ASSERT_TRUE(ensure_private_file(dir_ / "kept"));
  EXPECT_EQ(mode_of(dir_ / "kept"), 0640u);
  EXPECT_EQ(read_file(dir_ / "kept").value(), "data") << "an existing file is not emptied";
  const auto through_file = make_private_folders(dir_ / "kept" / "below");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().errno_value(), ENOTDIR);
}

TEST_F(AtomicFileTest, TemporaryNamesAreRecognisedAndOnlyTheyAreSwept) {
  struct Case {
    const char* name;
    bool temp;
  };
  const Case cases[] = {
      {".config.json.vandrelle-tmp-a1B2c3D4", true},
      {".config.json.tmpa1B2c3D4", true},  // the form of earlier versions
      {".x.vandrelle-tmp-ZZZZZZZZ", true},
      {"config.json.vandrelle-tmp-a1B2c3D4", false},  // no leading dot
      {".config.json.vandrelle-tmp-a1B2c3D", false},  // seven letters
      {".config.json.vandrelle-tmp-a1B2c3D4x", false},
      {".config.json.vandrelle-tmp-a1B2-3D4", false},
      {"..vandrelle-tmp-a1B2c3D4", false},  // no file name
      {".notes.tmp", false},
      {"config.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_atomic_temp_name(c.name), c.temp) << c.name;

  for (const Case& c : cases) std::ofstream(dir_ / c.name) << "x";
  // A folder and a link with a temporary name are left alone.
  stdfs::create_directory(dir_ / ".a.vandrelle-tmp-00000000");
  stdfs::create_symlink(dir_ / "config.json", dir_ / ".b.vandrelle-tmp-00000000");
  EXPECT_EQ(remove_atomic_temp_files(dir_), 3u);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(dir_ / c.name), !c.temp) << c.name;
  EXPECT_TRUE(stdfs::is_directory(dir_ / ".a.vandrelle-tmp-00000000"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / ".b.vandrelle-tmp-00000000"));
  EXPECT_EQ(remove_atomic_temp_files(dir_ / "missing"), 0u);

  // What the writer makes is what the sweep recognises: the name of a temporary file that could
  // not be created is in the message. (Root writes into a read-only folder, so cannot see it.)
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    auto refused = write_file_atomic(dir_ / "new.json", "x");
    ::chmod(dir_.c_str(), 0700);
    ASSERT_FALSE(refused);
    const std::string message = refused.error().message();
    const auto start = message.find("/.new.json");
    ASSERT_NE(start, std::string::npos) << message;
    EXPECT_TRUE(is_atomic_temp_name(message.substr(start + 1, message.find(':', start) - start - 1)))
        << message;
  }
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

  // A new file in a user's folder is the user's before it appears; in root's folder it is root's.
  const auto users = dir_ / "users";
  stdfs::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_file_atomic(users / "made.json", "{}"));
  ASSERT_EQ(::stat((users / "made.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_TRUE(write_file_atomic(dir_ / "roots.json", "{}"));
  ASSERT_EQ(::stat((dir_ / "roots.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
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
