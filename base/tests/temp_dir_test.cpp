/*
 * Points TMPDIR at one temporary directory, creates others inside it, and checks where they land,
 * that names differ and that removal is complete.
 */
#include "base/testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace vandrelle::base::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, HonoursTmpdirAndRemovesEverything) {
  TempDir outer("outer-");
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  fs::path inner_path;
  {
    TempDir inner("inner-");
    inner_path = inner.path();
    EXPECT_EQ(inner_path.parent_path(), outer.path());
    EXPECT_TRUE(inner_path.filename().string().starts_with("inner-"));
    fs::create_directories(inner / "a" / "b");
    std::ofstream(inner / "a" / "b" / "f.txt") << "x";
    // Without write permission on "a", an ordinary user cannot delete "b" from it, so removal has
    // to cope with that.
    fs::permissions(inner / "a", fs::perms::owner_read | fs::perms::owner_exec);
    TempDir sibling("inner-");
    EXPECT_NE(sibling.path(), inner_path);
  }
  EXPECT_FALSE(fs::exists(inner_path));
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace vandrelle::base::testing
