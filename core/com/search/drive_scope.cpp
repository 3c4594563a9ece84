/*
 * Brings a drive restriction into one form, a sorted list without repeats, and validates it. The
 * range check comes last, so indices expanded from the local flags are held against drive_count
 * just like those the request named.
 */
#include "core/com/search/drive_scope.hpp"

#include <algorithm>

namespace vandrelle::com::search {

std::optional<std::string_view> check_drive_scope(std::optional<records::DriveScopeJson>& scope,
                                                  std::size_t drive_count,
                                                  std::optional<std::span<const std::uint8_t>> local_flags) {
  if (!scope) return std::nullopt;
  auto& indices = scope->drive_indices;
  if (scope->local_only) {
    // The combination is checked first: a request that breaks both rules gets this message.
    if (!indices.empty()) return kScopeLocalOnlyWithIndices;
    if (!local_flags) return kScopeLocalOnlyNoMetadata;
    // Flags 1, 0, 1 give the list 0, 2. The bound of 256 matters because indices are bytes: drive
    // 256 would wrap to 0.
    for (std::size_t i = 0; i < local_flags->size() && i < 256; ++i) {
      if ((*local_flags)[i] != 0) indices.push_back(static_cast<std::uint8_t>(i));
    }
    scope->local_only = false;
  }
  if (indices.size() >= 2) {
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  }
  for (const std::uint8_t index : indices) {
    if (index >= drive_count) return kScopeInvalidIndex;
  }
  return std::nullopt;
}

}  // namespace vandrelle::com::search
