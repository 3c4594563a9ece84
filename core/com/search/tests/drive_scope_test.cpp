/*
 * Runs a table of drive scopes through check_drive_scope and compares the returned error and the
 * scope the call leaves behind. The call edits the scope in place: a refusal comes back as an
 * error text, while success leaves the final selection in drive_indices and local_only turned off.
 * An absent scope stays absent, which differs from an empty list that selects nothing.
 */
#include "core/com/search/drive_scope.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::search {
namespace {

TEST(CheckDriveScopeTest, NormalisesOrRefuses) {
  using Flags = std::optional<std::vector<std::uint8_t>>;
  struct Case {
    const char* what;
    std::optional<records::DriveScopeJson> scope;
    std::size_t drives;
    Flags flags;
    std::optional<std::string_view> error;
    std::vector<std::uint8_t> want;  // indices after a successful check
  };
  // One flag per drive, nonzero for a local one, so {1, 0, 1} marks drives 0 and 2.
  const std::vector<std::uint8_t> local_0_2{1, 0, 1};
  const Case cases[] = {
      {"absent", std::nullopt, 4, local_0_2, std::nullopt, {}},
      {"sorted and deduplicated",
       records::DriveScopeJson{{3, 1, 3}, false},
       4,
       local_0_2,
       std::nullopt,
       {1, 3}},
      {"index past the end", records::DriveScopeJson{{1, 9}, false}, 4, local_0_2, kScopeInvalidIndex, {}},
      {"indices are 0-based", records::DriveScopeJson{{4}, false}, 4, local_0_2, kScopeInvalidIndex, {}},
      {"local_only with indices",
       records::DriveScopeJson{{0}, true},
       4,
       std::nullopt,
       kScopeLocalOnlyWithIndices,
       {}},
      {"local_only without metadata",
       records::DriveScopeJson{{}, true},
       4,
       std::nullopt,
       kScopeLocalOnlyNoMetadata,
       {}},
      {"local_only picks local drives",
       records::DriveScopeJson{{}, true},
       3,
       local_0_2,
       std::nullopt,
       {0, 2}},
      {"short flag list", records::DriveScopeJson{{}, true}, 5, Flags{{1}}, std::nullopt, {0}},
      {"only mounted drives", records::DriveScopeJson{{}, true}, 2, Flags{{0, 0}}, std::nullopt, {}},
      {"empty list selects nothing", records::DriveScopeJson{{}, false}, 4, local_0_2, std::nullopt, {}},
      {"no drives",
       records::DriveScopeJson{{0}, false},
       0,
       Flags{std::vector<std::uint8_t>{}},
       kScopeInvalidIndex,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check rewrites its argument, so it gets a copy and c.scope stays available for the
    // comparison below.
    auto scope = c.scope;
    std::optional<std::span<const std::uint8_t>> flags;
    if (c.flags) flags = std::span<const std::uint8_t>(*c.flags);
    const auto error = check_drive_scope(scope, c.drives, flags);
    EXPECT_EQ(error, c.error);
    // After a refusal the scope's contents are left unchecked; callers may rely on them on success
    // alone.
    if (error) continue;
    EXPECT_EQ(scope.has_value(), c.scope.has_value());
    if (!scope) continue;
    EXPECT_EQ(scope->drive_indices, c.want);
    EXPECT_FALSE(scope->local_only);
  }
}

}  // namespace
}  // namespace vandrelle::com::search
