// Checking and normalising the drive restriction of a search request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/records/search_request.hpp"

namespace vandrelle::com::search {

inline constexpr std::string_view kScopeLocalOnlyWithIndices =
    "drive_scope.local_only cannot be combined with drive_indices";
inline constexpr std::string_view kScopeLocalOnlyNoMetadata =
    "drive_scope.local_only requires local drive metadata";
inline constexpr std::string_view kScopeInvalidIndex = "drive_scope contains an invalid drive_index";

// Rewrites `scope` in place: local_only becomes the explicit list of local drives, and a list is
// sorted with repeats removed. Returns one of the three messages above on failure, in which case
// the scope may be half rewritten and the caller must discard the request. An absent scope passes.
// The caller holds the read side of the index lock while `local_flags` is in use.
std::optional<std::string_view> check_drive_scope(std::optional<records::DriveScopeJson>& scope,
                                                  std::size_t drive_count,
                                                  std::optional<std::span<const std::uint8_t>> local_flags);

}  // namespace vandrelle::com::search
