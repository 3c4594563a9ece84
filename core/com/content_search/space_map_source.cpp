#include "core/com/content_search/space_map_source.hpp"

#include <shared_mutex>

#include "core/com/content_search/content_query.hpp"
#include "core/com/content_search/content_search_route.hpp"

namespace vandrelle::com::content_search {

search_space_map::MatchRunner content_space_map_runner(std::shared_ptr<content::ContentService> service,
                                                       search_space_map::MatchRunner others) {
  return
      [service = std::move(service), others = std::move(others)](
          records::SearchSource source, const records::SpaceMapQuery& query, const ntfs_cache::CoreData& core,
          std::shared_mutex& lock) -> std::expected<std::vector<search_space_map::Match>, std::uint16_t> {
        if (source != records::SearchSource::kContentSearch) {
          if (others) return others(source, query, core, lock);
          return std::unexpected(std::uint16_t{400});
        }
        const auto* asked = std::get_if<records::ContentSearchReqJson>(&query);
        if (asked == nullptr) return std::unexpected(std::uint16_t{400});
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
        const std::uint64_t generation = shared.hit_cache_generation.load(std::memory_order_acquire);
        const textrix::Searcher searcher = service->reader().searcher();
        std::vector<std::pair<std::uint8_t, std::uint32_t>> order;
        const bool by_file =
            request.sort_by == "file" && request.file_search_condition && !request.linear.value_or(false);
        if (by_file) {
          auto found = name_order(*request.file_search_condition, core, lock);
          if (!found) return std::unexpected(std::uint16_t{400});
          order = std::move(*found);
        }
        auto hits =
            run_content_query(request, service->index(), searcher, core, lock, by_file ? &order : nullptr);
        if (!hits) return std::unexpected(std::uint16_t{400});
        if (shared.hit_cache_generation.load(std::memory_order_acquire) != generation)
          return std::unexpected(std::uint16_t{409});
        // Every hit goes to the map, also one whose entry is a folder now: the builder skips those
        // (files only) and counts them among the skipped matches, judged by the index as it is when
        // the map is drawn, so a reused set is judged afresh.
        std::vector<search_space_map::Match> matches;
        matches.reserve(hits->size());
        for (const ContentHit& hit : *hits) matches.push_back({hit.drive, hit.slot});
        return matches;
      };
}

search_space_map::SourceStamp content_space_map_stamp(std::shared_ptr<content::ContentService> service) {
  return [service = std::move(service)](records::SearchSource source) -> std::optional<std::uint64_t> {
    if (source != records::SearchSource::kContentSearch) return std::nullopt;
    return service->shared().hit_cache_generation.load(std::memory_order_acquire);
  };
}

}  // namespace vandrelle::com::content_search
