/*
 * Tests how an entry's path is put together from its parent chain, and the folder sizes, name
 * extensions and root lists that go with it. Records are made by hand, so broken chains, freed
 * parents and parent cycles can be set up directly. Path checks go through one helper that also
 * compares the separately computed length with the built string, so both must follow the same join
 * rules.
 */
#include "core/ntfs_cache/full_path.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "core/ntfs_cache/tests/synthetic_drive.hpp"

namespace vandrelle::ntfs_cache {
namespace {

using testing::SyntheticDrive;

// An entry that cannot be resolved gives an empty string here, and its computed length must then
// be 0 as well.
std::string path_of(const std::vector<DriveSlots>& drives, std::size_t d, std::uint32_t s) {
  std::vector<std::string_view> parts;
  std::string out;
  build_full_path(drives, d, s, parts, out);
  EXPECT_EQ(full_path_len(drives, d, s), out.size()) << out;
  return out;
}

TEST(FullPathTest, JoinRulesTable) {
  SyntheticDrive slash("", "/");  // root "/": slot 0 free
  const auto etc = slash.add(kRootSlot, "etc", true);
  const auto passwd = slash.add(etc, "passwd", false);
  SyntheticDrive data("/home/ann", "data");
  const auto docs = data.add(kRootSlot, "docs", true);
  const auto x = data.add(docs, "x.txt", false);
  SyntheticDrive win("C:", "data");
  const auto bx = win.add(kRootSlot, "\\x", false);  // a leading separator is not doubled
  const auto ok = win.add(kRootSlot, "ok", true);
  SyntheticDrive broken("/r", "b");
  const auto dead = broken.add(kRootSlot, "dead", true);
  const auto orphan = broken.add(dead, "orphan", false);
  // The record keeps its name and parent and only the mark makes it free. This has to happen
  // before the slots are copied into drives below.
  broken.slots()[dead].executable = kFreeSlotMark;
  std::vector<DriveSlots> drives = {slash.slots(), data.slots(), win.slots(), broken.slots()};

  struct Case {
    std::size_t drive;
    std::uint32_t slot;
    std::string want;
  };
  const Case cases[] = {
      {0, kRootSlot, "/"},
      {0, etc, "/etc"},
      {0, passwd, "/etc/passwd"},
      {1, 0, "/home/ann"},
      {1, kRootSlot, "/home/ann/data"},
      {1, x, "/home/ann/data/docs/x.txt"},
      {2, bx, "C:\\data\\x"},
      {2, ok, "C:\\data\\ok"},
      {3, orphan, ""},  // a free slot on the chain
      {3, dead, ""},
      {3, 999, ""},        // slot beyond the vector
      {9, kRootSlot, ""},  // drive beyond the drives
      {0, 0, ""},          // slot 0 of "/" is free and nameless
  };
  for (const Case& c : cases) EXPECT_EQ(path_of(drives, c.drive, c.slot), c.want) << c.drive << ":" << c.slot;
  // The optional form tells failure apart from text, where the builder only leaves its output
  // empty.
  EXPECT_EQ(entry_full_path(drives, 3, orphan), std::nullopt);
}

// Seventy levels make a path of 560 bytes: 10 for "/base/root", 7 for each of level0 to level9 and
// 8 for each of the other sixty.
TEST(FullPathTest, LengthMatchesBuiltPathOnDeepChains) {
  SyntheticDrive d("/base", "root");
  std::uint32_t cur = kRootSlot;
  for (int i = 0; i < 70; ++i) cur = d.add(cur, "level" + std::to_string(i), true);
  std::vector<DriveSlots> drives = {d.slots()};
  const std::string p = path_of(drives, 0, cur);
  EXPECT_TRUE(p.starts_with("/base/root/level0/level1/")) << p;
  EXPECT_TRUE(p.ends_with("/level69")) << p;
}

// Sizes climb from files to the root: b gets 10, a gets 10 + 5 = 15, and the root gets 15 + 0 + 7
// = 22. The 1000 bytes below the freed folder reach nobody, and the root does not pass its total
// on to slot 0.
TEST(FullPathTest, AggregateDirectorySizes) {
  SyntheticDrive d("/", "r");
  const auto a = d.add(kRootSlot, "a", true);
  const auto b = d.add(a, "b", true);
  d.add(b, "f1", false, 10);
  d.add(a, "f2", false, 5);
  const auto empty = d.add(kRootSlot, "empty", true);
  const auto ghost = d.add(kRootSlot, "ghost", true);
  d.add(ghost, "lost", false, 1000);
  d.add(kRootSlot, "top", false, 7);
  DriveSlots& s = d.slots();
  s[ghost].executable = kFreeSlotMark;  // a free parent: its child adds nothing upward
  s[a].size = 123456;                   // stale folder sizes are reset first
  aggregate_directory_sizes(s);
  EXPECT_EQ(s[b].size, 10u);
  EXPECT_EQ(s[a].size, 15u);
  EXPECT_EQ(s[empty].size, 0u);
  EXPECT_EQ(s[kRootSlot].size, 22u);
  EXPECT_EQ(s[0].size, 0u);
}

// With a and b as each other's parent, a walk up from f never meets the root. The pass must still
// end, and the 3 bytes must not appear in the root. What a and b themselves hold is left open.
TEST(FullPathTest, AggregateToleratesParentCycles) {
  SyntheticDrive d("/", "r");
  const auto a = d.add(kRootSlot, "a", true);
  const auto b = d.add(a, "b", true);
  d.add(b, "f", false, 3);
  d.slots()[a].parent = b;  // a <-> b
  aggregate_directory_sizes(d.slots());
  EXPECT_EQ(d.slots()[kRootSlot].size, 0u);
}

// A folder yields a single zero byte even if its name has a dot, and a file without a dot yields a
// single byte 1. Both therefore differ from the empty extension of a name that ends in a dot.
// Otherwise the text after the last dot counts, with only ASCII letters lowered.
TEST(FullPathTest, NameExtensionTable) {
  struct Case {
    std::string name;
    bool dir;
    std::string want;
  };
  const Case cases[] = {
      {"a.b", true, std::string(1, '\0')},
      {"README", false, std::string(1, '\x01')},
      {"Photo.JPG", false, "jpg"},
      {"archive.tar.gz", false, "gz"},
      {"trailing.", false, ""},
      {".bashrc", false, "bashrc"},
      {"\xE6\x96\x87\xE4\xBB\xB6.TXT", false, "txt"},
      {"x.\xC3\x89T", false, "\xC3\x89t"},  // non-ASCII bytes of an extension stay
  };
  for (const Case& c : cases) EXPECT_EQ(name_extension(c.name, c.dir), c.want) << c.name;
  EXPECT_EQ(name_extension("a.TXT", false).data(), name_extension("b.txt", false).data());  // interned once
}

// The list is cut in place and the message is returned only when something was dropped, so a
// second call on the shortened list returns nothing. With 256 roots the drive numbers run from 0
// to 255, which fits the eight bits of an entry's drive.
TEST(FullPathTest, CapLocalRoots) {
  std::vector<std::string> roots(257, "/tmp");
  EXPECT_EQ(cap_local_roots(roots), "Only the first 256 of 257 local roots can be indexed");
  EXPECT_EQ(roots.size(), 256u);
  EXPECT_EQ(cap_local_roots(roots), std::nullopt);
  const std::vector<std::string> listed = {"/tmp", "/definitely/not/here", "/"};
  // Roots that do not exist are dropped, and the rest keep the order in which they were listed.
  EXPECT_EQ(collect_local_roots(listed), (std::vector<std::string>{"/tmp", "/"}));
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
