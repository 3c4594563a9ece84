/*
 * Runs a content search as a match source for the space map, giving each hit as a drive and a
 * slot. The runner checks the scope, searches the local index and, when the scope has a remote
 * drive and a peer search was supplied, turns the paths the peers return into slots of the drives
 * in the core data. Peer rows without such a slot are still passed on, as matches that cannot be
 * placed. Runner and stamp read the same generation counter, the runner to refuse a result when
 * the counter moved during its search.
 */
#include "core/com/content_search/space_map_source.hpp"

#include <algorithm>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/com/content_search/content_query.hpp"
#include "core/com/content_search/content_search_route.hpp"
#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::com::content_search {

namespace {

// A match the map cannot place, so that it counts among the skipped ones: a drive past the last,
// or with all 256 drives present a slot past any drive's end.
search_space_map::Match unplaceable(const ntfs_cache::CoreData& core) {
  if (core.drive_count() < 256) return {255, 0};
  return {0, UINT32_MAX};
}

}  // namespace

// Takes no lock itself, so the caller must hold the one over `core`, as the runner below does.
// Each row ends either as one entry or as one more in the returned count, and the entries follow
// the order of the paths.
std::pair<std::vector<search_space_map::Match>, std::uint64_t> resolve_content_hits_to_entries(
    std::vector<std::pair<records::ContentSearchItemJson, bool>> rows, const ntfs_cache::CoreData& core) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first.full_path < b.first.full_path; });
  std::vector<search_space_map::Match> entries;
  std::uint64_t unmatched = 0;
  // A drive mounted from a peer has no path resolver: its files are looked up by their full
  // paths, built once per drive for the entries whose names the rows ask about.
  std::unordered_set<std::string_view> wanted_names;
  // The set holds views into the rows' own strings, so the rows must not be changed or reordered
  // from here on. For "/srv/docs/a.txt" it holds "a.txt"; a path without a slash is its own name.
  for (const auto& entry : rows) {
    const std::string_view path = entry.first.full_path;
    const auto cut = path.find_last_of('/');
    wanted_names.insert(cut == std::string_view::npos ? path : path.substr(cut + 1));
  }
  std::unordered_map<std::size_t, std::unordered_map<std::string, std::uint32_t>> by_path;
  const auto lookup = [&](std::size_t d, const std::string& path) -> std::optional<std::uint32_t> {
    // Only the first lookup on a drive finds the entry fresh, so its slots are scanned once, even
    // when the scan yields nothing.
    auto [it, fresh] = by_path.try_emplace(d);
    if (fresh) {
      const ntfs_cache::DriveSlots& slots = core.slots[d];
      for (std::uint32_t slot = ntfs_cache::kFirstEntrySlot; slot < slots.size(); ++slot) {
        // The name is tested before the path is built, so entry_full_path runs only for live files
        // whose name some row asks for.
        if (!slots[slot].is_live() || slots[slot].is_dir ||
            !wanted_names.contains(name_arena::interned_name_bytes(slots[slot].name)))
          continue;
        // An entry that yields no full path is left out, and of two entries with the same path the
        // first slot is kept.
        if (auto full = ntfs_cache::entry_full_path(core.slots, d, slot))
          it->second.emplace(std::move(*full), slot);
      }
    }
    const auto found = it->second.find(path);
    if (found == it->second.end()) return std::nullopt;
    return found->second;
  };
  for (const auto& [row, is_local] : rows) {
    bool placed = false;
    for (std::size_t d = 0; d < core.drive_count() && !placed; ++d) {
      // The size checks pass over a drive that has no element in one of these parallel vectors,
      // instead of reading past its end.
      if (d >= core.server_names.size() || core.server_names[d] != row.server_name) continue;
      if (d >= core.local_flags.size() || (core.local_flags[d] == 1) != is_local) continue;
      if (d >= core.unix_paths.size()) continue;
      std::optional<std::uint32_t> slot;
      if (core.unix_paths[d].root_path().empty()) {
        slot = lookup(d, row.full_path);
      } else if (const auto found = core.unix_paths[d].resolve(core.slots[d], row.full_path)) {
        slot = found->slot;
      }
      // Both ways of finding a slot end here. A dead slot or a folder does not place the row, and
      // the next drive with the same server name and local flag is tried.
      if (!slot || !ntfs_cache::slot_is_live(core.slots[d], *slot) || core.slots[d][*slot].is_dir) continue;
      entries.push_back({static_cast<std::uint8_t>(d), *slot});
      placed = true;
    }
    if (!placed) ++unmatched;
  }
  return {std::move(entries), unmatched};
}

search_space_map::MatchRunner content_space_map_runner(std::shared_ptr<content::ContentService> service,
                                                       search_space_map::MatchRunner others,
                                                       PeerContentSearch peers) {
  return
      [service = std::move(service), others = std::move(others), peers = std::move(peers)](
          records::SearchSource source, const records::SpaceMapQuery& query, const ntfs_cache::CoreData& core,
          std::shared_mutex& lock) -> std::expected<std::vector<search_space_map::Match>, std::uint16_t> {
        if (source != records::SearchSource::kContentSearch) {
          if (others) return others(source, query, core, lock);
          return std::unexpected(std::uint16_t{400});
        }
        const auto* asked = std::get_if<records::ContentSearchReqJson>(&query);
        if (asked == nullptr) return std::unexpected(std::uint16_t{400});
        // Works on a copy, as the query is const. Icons, snippets and the like are switched off
        // because only the drive and slot of a local hit, and the path and server name of a peer
        // row, are used below.
        records::ContentSearchReqJson request = *asked;
        request.inline_icon.reset();
        request.snippet = false;
        request.snippet_radius.reset();
        request.pin_priority = false;
        request.use_groups = false;
        request.start = 0;
        request.end = 0;
        {
          std::shared_lock read(lock);
          if (validate_content_scope(request, core.drive_count(), core.local_flags))
            return std::unexpected(std::uint16_t{400});
        }
        content::ContentShared& shared = service->shared();
        // Read before the searcher is taken, so that a change at any point up to the second read
        // shows: 7 here and 8 after the search gives 409 instead of matches from a mixed state.
        const std::uint64_t generation = shared.hit_cache_generation.load(std::memory_order_acquire);
        const textrix::Searcher searcher = service->reader().searcher();
        auto hits = run_content_search(request, service->index(), searcher, core, lock);
        if (!hits) return std::unexpected(std::uint16_t{400});
        if (shared.hit_cache_generation.load(std::memory_order_acquire) != generation)
          return std::unexpected(std::uint16_t{409});
        // Every hit goes to the map, also one whose entry is a folder now: the builder skips those
        // (files only) and counts them among the skipped matches, judged by the index as it is when
        // the map is drawn, so a reused set is judged afresh.
        std::vector<search_space_map::Match> matches;
        matches.reserve(hits->size());
        for (const ContentHit& hit : *hits) matches.push_back({hit.drive, hit.slot});
        bool with_peers = false;
        if (peers) {
          std::shared_lock read(lock);
          with_peers = scope_has_remote_drive(request, core);
        }
        if (with_peers) {
          std::vector<std::pair<records::ContentSearchItemJson, bool>> rows;
          // No lock is held here while the peers answer; their paths are then resolved under a new
          // one, against the index as it is by that time. The flag false limits these rows to
          // drives not marked local.
          for (GatheredRows& list : peers(request))
            for (auto& row : list.rows) rows.emplace_back(std::move(row), false);
          std::shared_lock read(lock);
          auto [placed, unmatched] = resolve_content_hits_to_entries(std::move(rows), core);
          matches.insert(matches.end(), placed.begin(), placed.end());
          // Adds one unplaceable match per row without a slot: of 5 peer rows with 3 placed, 3
          // real matches and 2 of these are added.
          matches.insert(matches.end(), unmatched, unplaceable(core));
        }
        return matches;
      };
}

search_space_map::SourceStamp content_space_map_stamp(std::shared_ptr<content::ContentService> service) {
  return [service = std::move(service)](records::SearchSource source) -> std::optional<std::uint64_t> {
    if (source != records::SearchSource::kContentSearch) return std::nullopt;
    // The same counter the runner compares before and after its search.
    return service->shared().hit_cache_generation.load(std::memory_order_acquire);
  };
}

}  // namespace vandrelle::com::content_search
