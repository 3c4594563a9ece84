#include "core/com/update/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/update/tests/update_fixture.hpp"

namespace vandrelle::com::update {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

constexpr std::uint8_t kUnix = ZIP_OPSYS_UNIX;
constexpr std::uint8_t kDos = ZIP_OPSYS_DOS;

// Zip attributes made on Unix carry the st_mode in their upper 16 bits: 0100755 is 0x81ED and
// becomes 0x81ED0000. The file type travels along with the permissions, which is how an entry can
// claim to be a link or a device.
std::pair<std::uint8_t, std::uint32_t> unix_mode(std::uint32_t mode) { return {kUnix, mode << 16}; }

// Uses lstat so that a link would show its own type and not that of its target. If the call fails,
// the zeroed struct gives mode 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode;
}

// What a package's entries do to the staging folder: refused with the message, or unpacked.
TEST(PackageTest, UnpacksOnlyPlainEntriesInsideTheStagingFolder) {
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: unpacks
  };
  // Paths are judged after they are resolved: a/../b stays inside as b, while a/../../evil ends
  // one level above staging. Reserved folder names are compared after trimming, so " index /x"
  // counts as index. The type bits decide the rest: 0120777 is a link, 0020666 a character device,
  // 0010644 a fifo.
  const std::vector<Case> cases = {
      {"climbs out", {{"../evil", "x", {}}}, "zip entry contains invalid path"},
      {"absolute", {{"/etc/evil", "x", {}}}, "zip entry contains invalid path"},
      {"climbs out later", {{"a/../../evil", "x", {}}}, "zip entry contains invalid path"},
      {"line feed in a name", {{"Vandrelle\nconfig", "x", {}}}, "zip entry contains invalid path"},
      {"settings folder",
       {{"config/config.json", "{}", {}}},
       "update package may not replace user data: config"},
      {"index folder with spaces",
       {{" index /x", "", {}}},
       "update package may not replace user data: index"},
      {"update folder",
       {{".update/2.38.0/staging/x", "", {}}},
       "update package may not replace user data: .update"},
      {"symbolic link",
       {{"lib", "/etc", unix_mode(0120777)}},
       "zip entry is neither a file nor a folder: lib"},
      {"device", {{"tty", "", unix_mode(0020666)}}, "zip entry is neither a file nor a folder: tty"},
      {"fifo", {{"pipe", "", unix_mode(0010644)}}, "zip entry is neither a file nor a folder: pipe"},
      {"resolves inside", {{"a/../b", "b", {}}}, ""},
      {"plain tree", {{"dist/", "", {}}, {"dist/Vandrelle", "elf", unix_mode(0100755)}}, ""},
  };
  // A new temporary folder per case keeps the checks for escaped files from seeing what an earlier
  // case left.
  for (const auto& c : cases) {
    base::testing::TempDir dir("vandrelle-update-");
    testing::write_bytes(dir / "p.zip", testing::make_zip(c.entries));
    fs::create_directories(dir / "staging");
    const auto result = extract_update_package(dir / "p.zip", dir / "staging");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.label << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().message, c.error) << c.label;
    }
    // Nothing ever lands outside the staging folder.
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.label;
    // The link case names /etc, which exists, so a link created here would be followed and
    // reported as existing.
    EXPECT_FALSE(fs::exists(dir / "lib")) << c.label;
  }
}

// Each entry covers one rule for modes or names, and the results are read back from disk and from
// the listing.
TEST(PackageTest, ModesAreMaskedAndNamesListedTrimmed) {
  base::testing::TempDir dir("vandrelle-update-");
  testing::write_bytes(dir / "p.zip",
                       testing::make_zip({
                           {"a/../b", "b", {}},
                           {"setuid", "x", unix_mode(0104755)},
                           {"readonly.txt", "r", std::pair<std::uint8_t, std::uint32_t>{kDos, 0x21}},
                           {"dist/sub/", "", {}},
                           {" spaced ", "s", {}},
                           {"   ", "blank", {}},
                       }));
  fs::create_directories(dir / "staging");
  ASSERT_TRUE(extract_update_package(dir / "p.zip", dir / "staging"));
  EXPECT_EQ(testing::read_bytes(dir / "staging/b"), "b");
  // 0104755 goes in and 0100755 comes out: the permission bits survive and the setuid bit is
  // dropped.
  EXPECT_EQ(mode_of(dir / "staging/setuid"), 0100755u);  // no setuid bit from a package
  // DOS attributes hold no Unix mode. The read-only bit, 0x01 within 0x21, turns into 0444.
  EXPECT_EQ(mode_of(dir / "staging/readonly.txt"), 0100444u);
  EXPECT_TRUE(fs::is_directory(dir / "staging/dist/sub"));
  const auto listed = list_staged_entries(dir / "staging");
  ASSERT_TRUE(listed);
  // The list holds sorted top-level names, so dist stands for dist/sub. " spaced " appears
  // trimmed, and the name made of spaces does not appear.
  EXPECT_EQ(*listed, (std::vector<std::string>{"b", "dist", "readonly.txt", "setuid", "spaced"}));
}

TEST(PackageTest, DamagedOrEmptyArchivesFail) {
  base::testing::TempDir dir("vandrelle-update-");
  fs::create_directories(dir / "staging");
  // One byte of the stored data changed: the CRC check at the entry's end catches it.
  std::string zip = testing::make_zip({{"Vandrelle", "program bytes of the new version", {}}});
  // The search finds the text because the entry is stored uncompressed. Flipping 0x20 turns p
  // (0x70) into P (0x50), so the sizes still agree and the checksum alone can tell.
  zip[zip.find("program bytes")] ^= 0x20;
  testing::write_bytes(dir / "bad.zip", zip);
  const auto damaged = extract_update_package(dir / "bad.zip", dir / "staging");
  ASSERT_FALSE(damaged);
  // The message names the output path in staging, not the archive.
  EXPECT_EQ(damaged.error().message, "failed to extract: " + (dir / "staging/Vandrelle").string());

  testing::write_bytes(dir / "empty.zip", testing::empty_zip());
  // An archive without entries unpacks successfully, even to a folder that was not created first.
  // The download route is what refuses an empty package.
  EXPECT_TRUE(extract_update_package(dir / "empty.zip", dir / "staging2"));
  testing::write_bytes(dir / "not.zip", "not a zip at all");
  // A file that exists but is no archive and a file that is not there give different messages.
  EXPECT_EQ(extract_update_package(dir / "not.zip", dir / "staging").error().message,
            "failed to open zip archive");
  EXPECT_EQ(extract_update_package(dir / "missing.zip", dir / "staging").error().message,
            "failed to open update package: " + (dir / "missing.zip").string());
}

TEST(PackageTest, CapsEntriesAndUnpackedBytes) {
  base::testing::TempDir dir("vandrelle-update-");
  testing::write_bytes(dir / "p.zip", testing::make_zip({{"a", std::string(5000, 'a'), {}}, {"b", "b", {}}}));
  PackageLimits few;
  // Two entries against a limit of one. The other limits keep their defaults, so this one is
  // tested alone.
  few.max_entries = 1;
  EXPECT_EQ(extract_update_package(dir / "p.zip", dir / "s1", few).error().message,
            "update package has more than 1 entries");
  PackageLimits small;
  // The first entry alone has 5000 bytes and passes 4096, so the second is not needed to cross the
  // limit.
  small.max_unpacked_bytes = 4096;
  EXPECT_EQ(extract_update_package(dir / "p.zip", dir / "s2", small).error().message,
            "update package unpacks to more than 4096 bytes");
}

TEST(PackageTest, DownloadHashesWhatItWrites) {
  base::testing::TempDir dir("vandrelle-update-");
  const std::string package = testing::make_zip({{"Vandrelle", std::string(300000, 'v'), {}}});
  testing::write_bytes(dir / "service/download/p.zip", package);
  testing::StandIn stand_in(dir / "service");
  const auto digest = download_update_package(stand_in.service().download_url + "/p.zip", stand_in.service(),
                                              dir / "package.zip");
  ASSERT_TRUE(digest) << digest.error().message << " " << digest.error().reason;
  // The returned digest is compared with one computed from the served bytes, and the next check
  // compares the file itself. Together they show that what was hashed is what was written.
  EXPECT_EQ(*digest, testing::sha256_hex(package));
  EXPECT_EQ(testing::read_bytes(dir / "package.zip"), package);

  const auto missing = download_update_package(stand_in.service().download_url + "/none.zip",
                                               stand_in.service(), dir / "package.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("download request returned error: https://127.0.0.1:"))
      << missing.error().message;
  PackageLimits tiny;
  // The archive must stay above 1000 bytes for this to fail; its single entry holds 300,000 bytes.
  tiny.max_download_bytes = 1000;
  EXPECT_EQ(download_update_package(stand_in.service().download_url + "/p.zip", stand_in.service(),
                                    dir / "p2.zip", tiny)
                .error()
                .message,
            "update package is larger than 1000 bytes");
}

}  // namespace
}  // namespace vandrelle::com::update
