/*
 * Answers space map requests by gathering all matches of a search and drawing one level range of
 * the drive tree from them. The handler checks the request and finds the index;
 * run_space_map_query then takes the matches from the stored set when its key is equal, or gathers
 * them through the runner and stores them. Moving around the map with the same query therefore
 * does not repeat the search. A shared generation counter, the source stamp and a signature of the
 * drives detect changes along the way, and such a request is answered with 409.
 */
#include "core/com/search_space_map/space_map_route.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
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

// An absent linear flag counts as false. So "wildcard" passes only with linear set, "fuzzy" only
// without it, and "regex" both ways. A nested file condition has to pass the same checks as a name
// search of its own.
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
  // The defaulted comparison covers each member, so a member added later takes part without
  // further code, provided signature_of fills it.
  bool operator==(const DriveSignature&) const = default;
};

// Copies the fields, so the result stays valid after the lock is released; call it with the index
// lock held. The values are listed in the order the members are declared.
DriveSignature signature_of(const ntfs_cache::CoreData& core) {
  return {core.server_names, core.drive_roots, core.local_flags, core.drive_count()};
}

// The query as the set depends on it: what only shapes a page or a row is left out.
records::SpaceMapQuery normalised_query(records::SpaceMapQuery query) {
  // Works on the by-value copy, so the request itself is untouched. Two requests that differ only
  // in start and end get equal keys and share one set. The runner is given this form too, so it
  // sees a zero range and has to gather the whole set, not a page.
  if (auto* content = std::get_if<records::ContentSearchReqJson>(&query)) {
    content->inline_icon.reset();
    content->snippet = false;
    content->snippet_radius.reset();
    content->pin_priority = false;
    content->use_groups = false;
    content->start = 0;
    content->end = 0;
  } else if (auto* name = std::get_if<records::SearchReqJson>(&query)) {
    name->inline_icon.reset();
    name->start = 0;
    name->end = 0;
  }
  return query;
}

// Two requests may share a set only if all of this is equal. The index stamp is part of it, so a
// changed index leads to a new gathering on the next request, even though it does not refuse the
// one in progress.
struct SetKey {
  std::uint64_t core_stamp = 0;
  DriveSignature drives;
  records::SearchSource source{};
  records::SpaceMapQuery query;
  std::optional<std::uint64_t> source_stamp;
  bool operator==(const SetKey&) const = default;
};

// Advanced by every clearing; a set gathered across one is not stored, and a set stored before
// one is never reused.
std::atomic<std::uint64_t> g_set_generation{0};
// The acquire load pairs with the release half of the increment in clear_space_map_set.
std::uint64_t set_generation() { return g_set_generation.load(std::memory_order_acquire); }

// The last gathered set of one route. (The daemon has one route, so this is the process's one
// stored set; the generation above is shared so one clearing reaches every route.)
class StoredSet {
 public:
  // Gives null when nothing is stored, the key differs or a clearing has happened since the set
  // was stored. The caller shares ownership, so a set in use survives being replaced by another
  // request.
  std::shared_ptr<const std::vector<Match>> find(const SetKey& key) {
    std::lock_guard lock(mu_);
    if (key_ && generation_ == set_generation() && *key_ == key) return matches_;
    return nullptr;
  }
  bool store(std::uint64_t generation_at_start, SetKey key,
             std::shared_ptr<const std::vector<Match>> matches) {
    std::lock_guard lock(mu_);
    // A clearing may still come right after this check; the set is then stored under the old
    // generation, and find turns it down.
    if (set_generation() != generation_at_start) return false;
    key_ = std::move(key);
    matches_ = std::move(matches);
    generation_ = generation_at_start;
    return true;
  }

 private:
  std::mutex mu_;
  std::optional<SetKey> key_;                          // GUARDED_BY(mu_)
  std::shared_ptr<const std::vector<Match>> matches_;  // GUARDED_BY(mu_)
  std::uint64_t generation_ = 0;                       // GUARDED_BY(mu_)
};

// Counts completed gatherings, including those whose set is then not stored. It orders no other
// data, so relaxed access is enough.
std::atomic<std::uint64_t> g_sets_gathered{0};

std::expected<SpaceMap, std::uint16_t> run_space_map_query(const records::SpaceMapRequest& request,
                                                           CoreAccess core, const MatchRunner& runner,
                                                           const SourceStamp& stamp, StoredSet& stored) {
  SetKey key;
  {
    // Held only while the key is read. It must be released before the runner is called, because
    // the runner receives the same lock to take itself and a shared_mutex must not be locked twice
    // by one thread.
    std::shared_lock lock(*core.lock);
    key.core_stamp = core.data->change_stamp;
    key.drives = signature_of(*core.data);
  }
  key.source = request.source;
  key.query = normalised_query(request.query);
  key.source_stamp = stamp ? stamp(request.source) : std::nullopt;
  // Read before the lookup and the gathering, so that a clearing during either is noticed. If this
  // reads 4 and a clearing makes it 5 while the runner works, store refuses the set and the
  // request ends with 409.
  const std::uint64_t generation = set_generation();
  std::shared_ptr<const std::vector<Match>> matches = stored.find(key);
  if (!matches) {
    auto gathered = runner(request.source, key.query, *core.data, *core.lock);
    if (!gathered) return std::unexpected(gathered.error());
    g_sets_gathered.fetch_add(1, std::memory_order_relaxed);
    matches = std::make_shared<const std::vector<Match>>(std::move(*gathered));
    if (!stored.store(generation, key, matches)) return std::unexpected(std::uint16_t{409});
  }
  // The set must still describe what the map is drawn from. A changed name index alone does not
  // refuse the map (the builder reads the entries as they are now); changed drives, a clearing
  // or a changed source do.
  if (set_generation() != generation || (stamp ? stamp(request.source) : std::nullopt) != key.source_stamp)
    return std::unexpected(std::uint16_t{409});
  // Held until the map is built, so the drives cannot change between the signature check and the
  // drawing by a writer that takes the lock.
  std::shared_lock lock(*core.lock);
  if (signature_of(*core.data) != key.drives) return std::unexpected(std::uint16_t{409});
  SpaceMapOptions options;
  options.parent = request.parent;
  options.offset = request.offset;
  options.depth = request.depth;
  options.files_only = request.source == records::SearchSource::kContentSearch;
  return build_space_map(*core.data, *matches, options);
}

}  // namespace

// The kind of query must agree with the source: a name query sent for a content search is refused,
// and so is the reverse.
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
        // A copy that both the scope check and the decoding below use, so the search runs on
        // exactly the record that was checked.
        records::SearchReqJson name = *asked;
        if (scope_check) {
          // Released at the end of this block, before the search, which is handed the lock itself.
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

// Frees nothing: the old set only becomes unusable and stays in memory until a later store
// replaces it or its route goes away.
void clear_space_map_set() { g_set_generation.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t space_map_sets_gathered() { return g_sets_gathered.load(std::memory_order_relaxed); }

// The stored set sits behind a shared pointer, so copies of the returned handler use one set and
// not one each.
http::Handler search_space_map_handler(CoreLookup core_lookup, MatchRunner runner, SourceStamp stamp) {
  return [core_lookup = std::move(core_lookup), runner = std::move(runner), stamp = std::move(stamp),
          stored = std::make_shared<StoredSet>()](http::RequestContext& context) {
    auto request = http::read_json_body<records::SpaceMapRequest>(context);
    if (!request) return;
    if (!space_map_query_supported(request->query, request->source) || request->depth < 1 ||
        request->depth > 5) {
      return http::refuse(context.reply, http::kBadRequest);
    }
    const auto core = core_lookup ? core_lookup(context) : std::nullopt;
    if (!core || core->lock == nullptr || core->data == nullptr)
      return http::refuse(context.reply, http::kBadRequest, 500);
    // Starts as an error because the result needs a value before the try block.
    std::expected<SpaceMap, std::uint16_t> map = std::unexpected(std::uint16_t{500});
    try {
      map = run_space_map_query(*request, *core, runner, stamp, *stored);
    } catch (const std::exception&) {
      // An abnormal end of the computation is answered, never propagated into the server.
      map = std::unexpected(std::uint16_t{500});
    }
    // The error value is the HTTP status itself, whether it came from the runner, from a detected
    // change (409) or from the catch above (500).
    if (!map) return http::refuse(context.reply, http::kBadRequest, map.error());
    map->parent = request->parent;
    http::reply_json(context.reply, write_space_map_reply(*map));
  };
}

}  // namespace vandrelle::com::search_space_map
