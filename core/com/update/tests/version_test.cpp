/*
 * Pins down how version texts are ordered and which texts are refused. One test runs a table of
 * pairs through compare_version_texts in both directions; the other gives parse_version malformed
 * texts, then checks the fields it reads from an accepted one.
 */
#include "core/com/update/version.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::update {
namespace {

TEST(VersionTest, ComparesNumbersThenPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expect;
  };
  // Missing number parts count as zero, so 2.37 equals 2.37.0. Numeric pre-release fields compare
  // as numbers, so rc.10 follows rc.2. The last row uses the largest value an unsigned 64-bit part
  // can hold.
  const Case cases[] = {
      {"2.37.1", "2.37.1", std::strong_ordering::equal},
      {"v2.37.1", "2.37.1", std::strong_ordering::equal},
      {" V2.37.1\n", "2.37.1", std::strong_ordering::equal},
      {"2.37", "2.37.0", std::strong_ordering::equal},
      {"2.37.1.1", "2.37.1", std::strong_ordering::greater},
      {"2.37.10", "2.37.9", std::strong_ordering::greater},
      {"2.38.0-rc1", "2.37.1", std::strong_ordering::greater},
      // A pre-release comes before its release, so "rc1" is never offered over the release.
      {"2.38.0-rc1", "2.38.0", std::strong_ordering::less},
      {"2.37.1-rc1", "2.37.1", std::strong_ordering::less},
      {"2.38.0-rc.2", "2.38.0-rc.10", std::strong_ordering::less},
      {"2.38.0-rc.1", "2.38.0-beta.9", std::strong_ordering::greater},
      {"2.38.0-1", "2.38.0-alpha", std::strong_ordering::less},
      {"2.38.0-rc", "2.38.0-rc.1", std::strong_ordering::less},
      {"2.38.0+build7", "2.38.0", std::strong_ordering::equal},
      {"18446744073709551615", "2.37.1", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    const auto order = compare_version_texts(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " vs " << c.b << ": " << order.error().message;
    EXPECT_EQ(*order, c.expect) << c.a << " vs " << c.b;
    const auto reverse = compare_version_texts(c.b, c.a);
    // Swapping the operands must flip the order: `0 <=> greater` gives less, while equal stays
    // equal.
    EXPECT_EQ(*reverse, 0 <=> (c.expect <=> 0)) << c.b << " vs " << c.a;
  }
}

// A text that is not a version is an error, never a version of zeros that compares as older.
TEST(VersionTest, RefusesTextsThatAreNotVersions) {
  for (const char* text : {"", "   ", "3..1", "2.x", "2.37.", ".2", "99999999999999999999.1", "2.38.0-",
                           "2.38.0-rc..1", "vV", "2.37.1 beta", "-rc1"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
  // Both leading letters and the "+x" suffix are dropped here, while "vV" alone is refused above
  // because no number follows.
  const auto read = parse_version("vV2.38.0-rc.1+x");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->parts, (std::vector<std::uint64_t>{2, 38, 0}));
  EXPECT_EQ(read->pre_release, "rc.1");
}

}  // namespace
}  // namespace vandrelle::com::update
