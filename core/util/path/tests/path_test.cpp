/*
 * Checks path normalisation and the helpers built on it, mostly with tables of input and expected
 * text. Besides the text, the tests check whether a result borrows the caller's buffer or owns a
 * new string, since avoiding copies is part of the contract.
 */
#include "core/util/path/path.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::path {
namespace {

TEST(PathTest, NormalizePathTable) {
  struct Case {
    std::string in;
    std::string want;
    // Expected value of is_owned: true only for the row whose accent has to be composed.
    bool recomposed;
  };
  const Case cases[] = {
      {"", "", false},
      {"/", "/", false},
      {"//", "/", false},
      {"///", "/", false},
      {"a/", "a", false},
      {"/home/ann//", "/home/ann", false},
      {"C:\\", "C:", false},
      {"/a/./b/../c", "/a/./b/../c", false},        // components are not resolved
      {"/x/cafe\xCC\x81", "/x/caf\xC3\xA9", true},  // e + U+0301 composes to U+00E9
      {"/x/caf\xC3\xA9/", "/x/caf\xC3\xA9", false},
      {"/x/\xE4\xB8\xAD\xE6\x96\x87", "/x/\xE4\xB8\xAD\xE6\x96\x87", false},
      {"/Mixed/CASE", "/Mixed/CASE", false},
  };
  for (const Case& c : cases) {
    // The result may borrow c.in, which stays alive because c refers to the table.
    const NormalizedPath got = normalize_path(c.in);
    EXPECT_EQ(got.view(), c.want) << c.in;
    EXPECT_EQ(got.is_owned(), c.recomposed) << c.in;
    EXPECT_EQ(normalize_path_owned(c.in), c.want) << c.in;
  }
}

TEST(PathTest, UnchangedPathIsTheSameTextWithoutCopy) {
  const std::string p = "/home/ann/file.txt";
  const NormalizedPath got = normalize_path(p);
  // Equal data pointers prove that the view lies in the caller's buffer; equal text alone would
  // not.
  EXPECT_EQ(got.view().data(), p.data());
  const std::string nfc = "/x/\xC3\xA9t\xC3\xA9";
  // This text is not ASCII, so it takes the route through the quick check and must still come back
  // as a view.
  EXPECT_EQ(normalize_path(nfc).view().data(), nfc.data());
}

TEST(PathTest, KeyUsesForwardSlashes) {
  // The last backslash is trimmed before the others are replaced, so the key does not end in "/".
  EXPECT_EQ(normalize_path_key("C:\\Users\\ann\\"), "C:/Users/ann");
  EXPECT_EQ(normalize_path_key("/a/b"), "/a/b");
}

TEST(PathTest, NfcQuickCheckAndFirstNonAscii) {
  EXPECT_TRUE(is_nfc_quick("plain"));
  EXPECT_TRUE(is_nfc_quick("caf\xC3\xA9"));
  EXPECT_FALSE(is_nfc_quick("cafe\xCC\x81"));
  // 100 bytes make twelve full words and a tail of four, so both loops of the scan run.
  EXPECT_EQ(first_non_ascii(std::string(100, 'a')), std::nullopt);
  std::string s(99, 'a');
  s.push_back('\xC3');
  // Index 99 lies in the tail, past the 96 bytes read as words.
  EXPECT_EQ(first_non_ascii(s), 99u);
  EXPECT_EQ(first_non_ascii("\xC3\xA9"), 0u);
  EXPECT_EQ(first_non_ascii(""), std::nullopt);
}

TEST(PathTest, IndexFolderPathsLieInTheWorkingFolder) {
  const IndexFolderPaths& p = index_folder_paths();
  // The leading "/" holds only if the working folder can be read; the fallback is the bare name.
  EXPECT_TRUE(p.index.ends_with("/index")) << p.index;
  EXPECT_TRUE(p.visual_index.ends_with("/visual_index")) << p.visual_index;
}

}  // namespace
}  // namespace vandrelle::path

namespace vandrelle::path {
namespace {

// The row "x. Txt " shows the order of steps: the text after the dot is " Txt ", which is trimmed
// and then lower-cased to "txt".
TEST(PathTest, FileExtLowerTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Report.PDF", "pdf"},
      {"archive.tar.gz", "gz"},
      {"README", "readme"},
      {"name.", ""},
      {"/a/b.c/README", "c/readme"},  // the last "." of the whole path, not of the name
      {"x. Txt ", "txt"},
      {"x..DOCX", "docx"},
      {"", ""},
      {"/home/\xC3\x89t\xC3\xA9.\xC3\x89PUB", "\xC3\xA9pub"},  // lower case beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(file_ext_lower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vandrelle::path
