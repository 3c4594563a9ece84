#include "core/com/search_space_map/space_map_route.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/http/json_body.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/query.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::search_space_map {

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> options) {
  for (const std::string_view o : options) {
    if (v == o) return true;
  }
  return false;
}

bool name_query_supported(const records::SearchReqJson& request) {
  using vandrelle::search::QueryMode, vandrelle::search::SearchTarget, vandrelle::search::SortKey;
  const vandrelle::search::SearchQuery q = vandrelle::search::decode_search_query(request);
  return q.mode != QueryMode::unsupported && q.target != SearchTarget::other && q.sort != SortKey::other;
}

bool content_query_supported(const records::ContentSearchReqJson& q) {
  const bool mode_ok = q.linear.value_or(false) ? one_of(q.mode, {"wildcard", "regex"})
                                                : one_of(q.mode, {"regular", "regex", "prefix", "fuzzy"});
  return mode_ok && one_of(q.sort_by, {"score", "none", "file"}) &&
         (!q.file_search_condition || name_query_supported(*q.file_search_condition));
}

// What of the drives a map depends on: a change of any of it while the matches are gathered
// makes the parent addresses of the reply meaningless.
struct DriveSignature {
  std::vector<std::string> server_names;
  std::map<std::uint8_t, std::string> roots;
  std::vector<std::uint8_t> local_flags;
  std::size_t drives = 0;
  bool operator==(const DriveSignature&) const = default;
};

DriveSignature signature_of(const ntfs_cache::CoreData& core) {
  return {core.server_names, core.drive_roots, core.local_flags, core.drive_count()};
}

std::expected<SpaceMap, std::uint16_t> run_space_map_query(const records::SpaceMapRequest& request,
                                                           CoreAccess core, const MatchRunner& runner) {
  DriveSignature before;
  {
    std::shared_lock lock(*core.lock);
    before = signature_of(*core.data);
  }
  auto matches = runner(request.source, request.query, *core.data, *core.lock);
  if (!matches) return std::unexpected(matches.error());
  std::shared_lock lock(*core.lock);
  if (signature_of(*core.data) != before) return std::unexpected(std::uint16_t{409});
  SpaceMapOptions options;
  options.parent = request.parent;
  options.offset = request.offset;
  options.depth = request.depth;
  options.files_only = request.source == records::SearchSource::kContentSearch;
  return build_space_map(*core.data, *matches, options);
}

}  // namespace

bool space_map_query_supported(const records::SpaceMapQuery& query, records::SearchSource source) {
  if (source == records::SearchSource::kContentSearch) {
    const auto* content = std::get_if<records::ContentSearchReqJson>(&query);
    return content != nullptr && content_query_supported(*content);
  }
  const auto* name = std::get_if<records::SearchReqJson>(&query);
  return name != nullptr && name_query_supported(*name);
}

MatchRunner name_index_match_runner(ScopeCheck scope_check) {
  return
      [scope_check = std::move(scope_check)](
          records::SearchSource source, const records::SpaceMapQuery& query, const ntfs_cache::CoreData& core,
          std::shared_mutex& lock) -> std::expected<std::vector<Match>, std::uint16_t> {
        const auto* asked = std::get_if<records::SearchReqJson>(&query);
        if (source != records::SearchSource::kSearch || asked == nullptr)
          return std::unexpected(std::uint16_t{400});
        records::SearchReqJson name = *asked;
        if (scope_check) {
          std::shared_lock read(lock);
          if (!scope_check(name, core)) return std::unexpected(std::uint16_t{400});
        }
        auto found = vandrelle::search::matcher::search_name_index(
            vandrelle::search::decode_search_query(name), core, lock);
        if (!found) return std::unexpected(std::uint16_t{400});
        std::vector<Match> matches;
        matches.reserve(found->size());
        for (const ntfs_cache::ViewEntry& e : *found) matches.push_back({e.drive, e.slot});
        return matches;
      };
}

http::Handler search_space_map_handler(CoreLookup core_lookup, MatchRunner runner) {
  return [core_lookup = std::move(core_lookup), runner = std::move(runner)](http::RequestContext& context) {
    auto request = http::read_json_body<records::SpaceMapRequest>(context);
    if (!request) return;
    if (!space_map_query_supported(request->query, request->source) || request->depth < 1 ||
        request->depth > 5) {
      return http::refuse(context.reply, http::kBadRequest);
    }
    const auto core = core_lookup ? core_lookup(context) : std::nullopt;
    if (!core || core->lock == nullptr || core->data == nullptr)
      return http::refuse(context.reply, http::kBadRequest, 500);
    std::expected<SpaceMap, std::uint16_t> map = std::unexpected(std::uint16_t{500});
    try {
      map = run_space_map_query(*request, *core, runner);
    } catch (const std::exception&) {
      // An abnormal end of the computation is answered, never propagated into the server.
      map = std::unexpected(std::uint16_t{500});
    }
    if (!map) return http::refuse(context.reply, http::kBadRequest, map.error());
    map->parent = request->parent;
    http::reply_json(context.reply, write_space_map_reply(*map));
  };
}

}  // namespace vandrelle::com::search_space_map
