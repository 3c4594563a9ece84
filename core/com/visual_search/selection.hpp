// Which files the visual index must cover: the rules' name searches over the name index, an
// extension mapped to "vision_handler" by the profile of a rule that matches the file, and a known
// image or video extension. Never takes the name index's write side. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::com::visual_search {

inline constexpr std::uint8_t kMediaNone = 2;

struct CoreRef {
  std::shared_mutex* lock = nullptr;
  const ntfs_cache::CoreData* data = nullptr;
};

struct VisualIndexCandidate {
  std::string full_path;
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  std::uint32_t slot = 0;
  std::uint8_t media_kind = 0;
  std::uint8_t drive_index = 0;
};

using ProfileExtMaps = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

std::string normalized_extension(std::string_view path);
std::uint8_t media_kind_for_path(std::string_view path);
ProfileExtMaps visual_profile_ext_maps(const std::vector<settings_records::ExtHandlerProfile>& profiles);
std::string default_profile_name(const std::vector<settings_records::ExtHandlerProfile>& profiles);
std::optional<std::string> handler_for_extension(const settings_records::StoredRule& rule,
                                                 const ProfileExtMaps& maps, std::string_view default_profile,
                                                 std::string_view ext);

struct VisualSelection {
  std::vector<VisualIndexCandidate> candidates;
  // False when a rule's name search failed: its files are unknown, so nothing may be removed on
  // the strength of this selection.
  bool complete = true;
};
VisualSelection select_visual_index_files(CoreRef core, const VisualRules& rules);
// The same for one entry: at most one candidate, and `complete` false when a rule that could have
// admitted it failed its search before any rule did.
VisualSelection collect_visual_candidates(CoreRef core, std::uint8_t drive, std::uint32_t slot,
                                          const VisualRules& rules);

}  // namespace vandrelle::com::visual_search
