#include "core/com/search/search_routes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "core/com/icon/icon_batch.hpp"
#include "core/com/search/drive_scope.hpp"
#include "core/com/search/name_search.hpp"
#include "core/com/search/result_rows.hpp"
#include "core/com/search/search_cache.hpp"
#include "core/http/json_body.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/records/paged_reply.hpp"
#include "core/records/search_request.hpp"
#include "core/search/highlight/highlighter.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::search {

namespace {

constexpr std::size_t kSerialRowLimit = 100;
// The longest a scan may run. A search over a few million names takes well under a second; one that
// runs this long is a pattern that costs per name what no user waits for, and it would hold cores
// that other searches need.
constexpr std::chrono::milliseconds kScanBudget{10'000};

// Searches that ran a scan (not a cache hit) and have not ended yet. When the last of them ends,
// freed memory is handed back once no scan has ended for a second: the searches of a burst (each
// key typed) reuse the pages the previous scan freed, and the burst releases once, after its end.
// Released after each scan, on the request's thread, the purge took about 3 ms of every answer at a
// million entries, and faulting the pages in again another 3.
std::atomic<int> g_scans_running{0};

// The refusals of these routes are the status alone, with the server's default error body; only a
// search refused for its cost (too long, too wild, over its budget) carries {"error": reason}.
void refuse(http::HttpReply& reply, std::uint16_t status) { http::refuse(reply, http::kBadRequest, status); }

// Digits after the point with trailing zeros dropped; none at all for a whole number.
std::string fraction_text(std::uint64_t whole, std::uint64_t part, int digits) {
  std::string text = std::to_string(whole);
  if (part == 0) return text;
  std::string frac = fmt::format("{:0{}}", part, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

// What this route serves: a known target, sort key and mode, and a page that is not reversed.
bool valid_fast_path(const vandrelle::search::SearchQuery& q, const records::SearchReqJson& r) {
  using vandrelle::search::QueryMode, vandrelle::search::SearchTarget, vandrelle::search::SortKey;
  return q.target != SearchTarget::other && q.sort != SortKey::other && q.mode != QueryMode::unsupported &&
         r.start <= r.end;
}

std::vector<records::SearchResultItem> page_rows(const CoreHandle& core, const HitList& pairs,
                                                 const AnnotationFlags& flags) {
  std::shared_lock lock(*core.lock);
  if (!*core.data) return std::vector<records::SearchResultItem>(pairs.size());
  if (pairs.size() <= kSerialRowLimit) return build_result_rows(**core.data, pairs, flags);
  return collect_result_rows_parallel(**core.data, pairs, flags);
}

void add_highlights(const vandrelle::search::highlight::RequestHighlighter& h,
                    std::vector<records::SearchResultItem>& rows) {
  std::vector<vandrelle::search::highlight::RowTexts> texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) texts.push_back({row.name, row.full_path});
  auto marks = vandrelle::search::highlight::highlight_result_rows(h, texts);
  for (std::size_t i = 0; i < rows.size() && i < marks.size(); ++i) {
    if (marks[i])
      rows[i].hl = records::ResultHighlight{std::move(marks[i]->name), std::move(marks[i]->full_path)};
  }
}

void print_time_cost(std::chrono::steady_clock::time_point started, std::uint64_t total, bool hit) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The two lines differ in the case of "length" on purpose: logs tell a cache hit from a scan.
  const std::string cost = duration_debug_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  base::log(base::LogLevel::info, "search",
            hit ? fmt::format("Time Cost: {}, Result Length: {}", cost, total)
                : fmt::format("Time Cost: {}, Result length: {}", cost, total));
}

// The request as the search runs it, or none after a 400: the JSON record, checked against what
// the fast path serves. Inline icons and the highlight mode are taken out of the record (both are
// applied to the page, not to the search), so neither changes the cache key.
struct SearchInput {
  records::SearchReqJson request;
  vandrelle::search::SearchQuery query;
  std::optional<vandrelle::search::HighlightMode> highlight;
  std::optional<records::InlineIconRequest> inline_icon;
};

std::optional<SearchInput> read_search_input(http::RequestContext& context) {
  auto parsed = http::read_json_body<records::SearchReqJson>(context);
  if (!parsed) return std::nullopt;
  SearchInput input{std::move(*parsed), {}, std::nullopt, std::nullopt};
  input.inline_icon = input.request.inline_icon;
  if (input.request.highlight)
    input.highlight = vandrelle::search::decode_highlight_mode(*input.request.highlight);
  input.request.inline_icon.reset();  // the member still leaves the key
  input.request.highlight.reset();
  input.query = vandrelle::search::decode_search_query(input.request);
  return input;
}

// True when the drive scope names only drives the index has (checked under the read lock). The
// check may normalise the scope in place.
bool scope_admitted(const CoreHandle& core, records::SearchReqJson& request) {
  std::shared_lock lock(*core.lock);
  const ntfs_cache::CoreData* data = core.data->get();
  const std::size_t drives = data ? data->drive_count() : 0;
  const auto local =
      data ? std::span<const std::uint8_t>(data->local_flags) : std::span<const std::uint8_t>();
  return !check_drive_scope(request.drive_scope, drives, local);
}

// The page of hits the request asks for: from the cache when an earlier scan of the same request
// is kept, else from a fresh scan (then `to_store` holds what the cache should keep).
struct FoundPage {
  ResultPageCut cut;
  bool from_cache = false;
  std::optional<CachedSearch> to_store;
};

// Counts a running scan; the last one to end asks for the burst's freed memory to go back.
class ScanInFlight {
 public:
  ScanInFlight() { g_scans_running.fetch_add(1, std::memory_order_relaxed); }
  ~ScanInFlight() {
    if (g_scans_running.fetch_sub(1, std::memory_order_acq_rel) == 1) base::release_free_memory_when_quiet();
  }
  ScanInFlight(const ScanInFlight&) = delete;
  ScanInFlight& operator=(const ScanInFlight&) = delete;
};

std::expected<FoundPage, vandrelle::search::matcher::Error> find_page(
    const CoreHandle& core, const SearchInput& input, const AnnotationFlags& flags,
    const AnnotationLookup& notes, SearchResultCache& cache, std::uint64_t key,
    const std::string& request_text, bool ranked, std::uint64_t start, std::uint64_t end) {
  const records::SearchReqJson& request = input.request;
  // The index object is installed once before the server starts and never replaced, so the
  // pointer read here stays valid while run_name_search takes the lock itself.
  const ntfs_cache::CoreData* data = nullptr;
  std::uint64_t changes = 0;
  {
    std::shared_lock lock(*core.lock);
    data = core.data->get();
    if (data) changes = data->change_stamp;
  }
  if (auto cached = cache.lookup_page(key, request_text, changes, start, end))
    return FoundPage{std::move(*cached), true, std::nullopt};
  const ScanInFlight in_flight;
  NameSearchResult result;
  if (data) {
    vandrelle::search::matcher::ScanBudget budget(kScanBudget);
    auto run = run_name_search(request, input.query, *data, *core.lock, cache, &budget, ranked);
    if (!run) return std::unexpected(std::move(run.error()));
    result = std::move(*run);
  }
  auto hits = std::make_shared<HitList>(std::move(result.hits));
  if (flags.pin && !hits->empty()) {
    std::shared_lock lock(*core.lock);
    if (*core.data) order_by_pin_priority(*hits, **core.data, notes);
  }
  FoundPage found{cut_result_page(*hits, start, end), false, std::nullopt};
  // Without an index there is nothing worth remembering: an empty list would outlive the index.
  if (data)
    found.to_store = CachedSearch{std::move(result.refine_info), std::move(hits), request_text, changes};
  return found;
}

// The replies of recent name searches as they were sent, by request body: the same request again
// (a page reloaded, a second window, paging back) is answered with the same bytes while nothing
// it depends on has changed: the index (its change stamp), the result cache (a reset clears it)
// and the annotations. Requests for inline icons are not kept (icons are looked up afresh).
struct KeptReply {
  const void* index = nullptr;
  std::uint64_t index_changes = 0;
  std::uint64_t cache_generation = 0;
  bool notes_enabled = false;
  std::uint64_t notes_version = 0;
  std::uint64_t total = 0;
  std::string bytes;
};

class ReplyMemory {
 public:
  std::shared_ptr<const KeptReply> find(const std::string& body) {
    std::lock_guard lock(mu_);
    const auto it = replies_.find(body);
    if (it == replies_.end()) return nullptr;
    return it->second;
  }
  void keep(const std::string& body, KeptReply reply) {
    if (body.size() > kMaxBody || reply.bytes.size() > kMaxReply) return;
    auto kept = std::make_shared<const KeptReply>(std::move(reply));
    std::lock_guard lock(mu_);
    if (replies_.size() >= kMaxReplies) replies_.clear();
    replies_.insert_or_assign(body, std::move(kept));
  }

 private:
  static constexpr std::size_t kMaxReplies = 64;
  static constexpr std::size_t kMaxBody = 8u << 10;  // key: content type and body
  static constexpr std::size_t kMaxReply = 1u << 20;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const KeptReply>> replies_;  // GUARDED_BY(mu_)
};

ReplyMemory& kept_search_replies() {
  static ReplyMemory memory;
  return memory;
}

// What a kept reply is found by: the body as sent and the type it was sent as (a request the
// body reader would refuse is never answered from memory).
std::string kept_key(const http::HttpRequest& request) {
  std::string key(request.headers.get("content-type").value_or(""));
  key += '\n';
  key += request.body;
  return key;
}

// The index and its change stamp as a request finds them.
std::pair<const void*, std::uint64_t> index_state(const CoreHandle& core) {
  std::shared_lock lock(*core.lock);
  const ntfs_cache::CoreData* data = core.data->get();
  return {data, data ? data->change_stamp : 0};
}

// Puts `leading` before the scan's page (cut for the positions after them): the page runs over
// both lists, positions start..end, and a scan row of a leading row's path is dropped (and not
// counted).
void merge_leading_rows(const CoreHandle& core, const AnnotationFlags& flags,
                        std::vector<records::SearchResultItem> leading, std::uint64_t start,
                        std::uint64_t end, records::ResultPage<records::SearchResultItem>& page) {
  const std::uint64_t lead = leading.size();
  std::string server_name;
  {
    std::shared_lock lock(*core.lock);
    if (const ntfs_cache::CoreData* data = core.data->get()) {
      for (std::size_t d = 0; d < data->local_flags.size() && d < data->server_names.size(); ++d) {
        if (data->local_flags[d] == 1) {
          server_name = data->server_names[d];
          break;
        }
      }
    }
  }
  std::set<std::string> lead_paths;
  for (auto& row : leading) {
    row.server_name = server_name;
    if (flags.enabled) row.is_local = true;
    lead_paths.insert(row.full_path);
  }
  std::vector<records::SearchResultItem> scanned;
  // The scan's rows belong to this page only when it reaches past the leading rows.
  if (end >= lead) {
    for (auto& row : page.data) {
      if (lead_paths.contains(row.full_path)) {
        if (page.total > 0) --page.total;
      } else {
        scanned.push_back(std::move(row));
      }
    }
  }
  page.total += lead;
  page.data.clear();
  if (start >= page.total) {
    page.start = page.end = page.total;
    return;
  }
  for (std::uint64_t i = start; i < lead && i <= end; ++i) page.data.push_back(std::move(leading[i]));
  for (auto& row : scanned) page.data.push_back(std::move(row));
  page.start = start;
  page.end = start + page.data.size() - (page.data.empty() ? 0 : 1);
}

void handle_search(const CoreSource& source, const AnnotationSource& annotations,
                   http::RequestContext& context, const SearchFlavor& flavor) {
  // The logged cost counts every wait of the request: its turn, and the index lock while a batch
  // of changes is applied.
  const auto started = std::chrono::steady_clock::now();
  SearchResultCache& cache = *cache_for(flavor.ranked ? "quick_launcher" : "search");
  const std::uint64_t generation = cache.generation();
  // One snapshot of the annotations serves the whole request: its switch decides is_local, and
  // pins and groups count only while it is on.
  const AnnotationLookup notes = annotations ? annotations() : AnnotationLookup{};
  const bool may_keep = !flavor.ranked;
  std::pair<const void*, std::uint64_t> state{nullptr, 0};
  if (may_keep) {
    const CoreHandle core = source(context);
    if (core.lock && core.data) {
      state = index_state(core);
      const auto kept = kept_search_replies().find(kept_key(context.request));
      if (kept && kept->index == state.first && kept->index_changes == state.second &&
          kept->cache_generation == generation && kept->notes_enabled == notes.enabled &&
          kept->notes_version == notes.version && state.first != nullptr) {
        print_time_cost(started, kept->total, /*hit=*/true);
        http::reply_json(context.reply, kept->bytes);
        return;
      }
    }
  }
  // Anything but a kept reply may take long: never on a network thread.
  if (http::on_network_thread()) {
    context.reply.run_on_worker = true;
    return;
  }
  auto input = read_search_input(context);
  if (!input) return;
  records::SearchReqJson& request = input->request;
  vandrelle::search::SearchQuery& query = input->query;
  const AnnotationFlags flags{notes.enabled, notes.enabled && request.pin_priority.value_or(false),
                              notes.enabled && request.use_groups.value_or(false), &notes};
  if (!valid_fast_path(query, request)) return refuse(context.reply, 400);
  // Before anything compiles the query (the highlighter does too): a query past the bounds is
  // refused with its reason.
  if (auto costly = vandrelle::search::matcher::check_query_limits(query)) {
    if (flavor.ranked) return refuse(context.reply, 400);
    return http::refuse(context.reply, {http::RefusalStyle::json_error, costly->message()}, 400);
  }
  // Waits for its turn here, after the cheap checks, so a refused request never queues.
  std::optional<PermitGuard> permit;
  if (flavor.permits) permit.emplace(*flavor.permits);

  const CoreHandle core = source(context);
  if (!core.lock || !core.data) return refuse(context.reply, 500);
  if (!scope_admitted(core, request)) return refuse(context.reply, 400);
  // The check may have rewritten the scope (a local-only scope becomes the list of local drives);
  // the query searches the drives as checked.
  if (request.drive_scope) query.drives = request.drive_scope->drive_indices;
  // A pin-ordered list depends on the pins: key it by the annotation state too.
  std::string request_text = canonical_request(request);
  if (flags.pin) request_text += "\npins " + std::to_string(notes.version);
  const std::uint64_t key = cache_key_of_text(request_text);
  std::optional<vandrelle::search::highlight::RequestHighlighter> highlighter;
  if (input->highlight)
    highlighter = vandrelle::search::highlight::build_request_highlighter(query, *input->highlight,
                                                                          /*force_name=*/flavor.ranked);

  // Leading rows take the page's first positions; the scan's hits follow them.
  std::vector<records::SearchResultItem> leading;
  if (flavor.leading_rows) leading = flavor.leading_rows(request);
  const std::uint64_t lead = leading.size();
  const std::uint64_t scan_start = request.start > lead ? request.start - lead : 0;
  const std::uint64_t scan_end = request.end >= lead ? request.end - lead : 0;
  auto found =
      find_page(core, *input, flags, notes, cache, key, request_text, flavor.ranked, scan_start, scan_end);
  if (!found) {
    // A query refused for its cost says why, so the user can shorten it; every other failure of
    // the matcher keeps the bare 400 that clients of this route know.
    if (found.error().is_cost_refusal() && !flavor.ranked) {
      return http::refuse(context.reply, {http::RefusalStyle::json_error, found.error().message()}, 400);
    }
    return refuse(context.reply, 400);
  }
  records::ResultPage<records::SearchResultItem> page;
  page.total = found->cut.total;
  page.start = found->cut.start;
  page.end = found->cut.end;
  page.data = page_rows(core, found->cut.pairs, flags);
  if (lead > 0) merge_leading_rows(core, flags, std::move(leading), request.start, request.end, page);
  if (highlighter) add_highlights(*highlighter, page.data);
  page.data_len = page.data.size();
  // The search is done: a waiting quick-launcher search may start while the icons are fetched.
  permit.reset();
  page.icons = icon::attach_inline_icons(page.data, input->inline_icon);
  if (found->to_store && found->to_store->refine_info)
    found->to_store->refine_info->finished_at = std::chrono::steady_clock::now();
  print_time_cost(started, page.total, found->from_cache);
  std::string bytes = records::write_search_page_response(page);
  http::reply_json(context.reply, bytes);
  if (may_keep && !input->inline_icon && state.first != nullptr) {
    kept_search_replies().keep(kept_key(context.request),
                               KeptReply{state.first, state.second, generation, notes.enabled, notes.version,
                                         page.total, std::move(bytes)});
  }
  if (found->to_store) cache.store(generation, key, std::move(*found->to_store));
}

// The reset body: {"scope": ...} (other members ignored) or [scope].
struct Reset {
  std::string scope;
};

json::Status read_json(json::Reader& r, Reset& out) {
  return json::read_record(r, "Reset", {json::required("scope", out.scope)});
}

}  // namespace

std::string duration_debug_text(std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  if (ns >= 1'000'000'000) return fraction_text(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return fraction_text(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return fraction_text(ns / 1'000, ns % 1'000, 3) + "µs";
  return std::to_string(ns) + "ns";
}

void FairPermits::acquire() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
  --free_;
  ++serving_;
  cv_.notify_all();
}

void FairPermits::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_all();
}

void serve_name_search(const CoreSource& core, const AnnotationSource& annotations,
                       http::RequestContext& context, const SearchFlavor& flavor) {
  // Blocking work that ends without a result (allocation failure, a library throwing) is a 500.
  try {
    handle_search(core, annotations, context, flavor);
  } catch (const std::exception&) {
    context.reply.clear_body();
    refuse(context.reply, 500);
  }
}

http::Handler search_handler(CoreSource core, AnnotationSource annotations) {
  return [core = std::move(core), annotations = std::move(annotations)](http::RequestContext& context) {
    // Blocking work that ends without a result (allocation failure, a library throwing) is a 500.
    try {
      handle_search(core, annotations, context, SearchFlavor{});
    } catch (const std::exception&) {
      context.reply.clear_body();
      refuse(context.reply, 500);
    }
  };
}

http::Handler reset_handler(std::function<void()> clear_content) {
  return [clear_content = std::move(clear_content)](http::RequestContext& context) {
    const auto reset = http::read_json_body<Reset>(context);
    if (!reset) return;
    const std::string* scope = &reset->scope;
    if (*scope == "search" || *scope == "quick_launcher") {
      cache_for(*scope)->clear_results();
    } else if (*scope == "content_search") {
      if (clear_content) clear_content();
    } else {
      return refuse(context.reply, 400);
    }
    context.reply.status = 204;
  };
}

http::Handler search_scope_targets_handler(CoreSource source) {
  return [source = std::move(source)](http::RequestContext& context) {
    const CoreHandle core = source(context);
    if (!core.lock || !core.data) return refuse(context.reply, 500);
    json::Writer w;
    std::shared_lock lock(*core.lock);
    const ntfs_cache::CoreData* data = core.data->get();
    w.begin_array();
    const std::size_t drives = data ? data->drive_count() : 0;
    for (std::size_t i = 0; i < drives && i < 256; ++i) {
      w.begin_object();
      w.key("drive_index");
      w.number(static_cast<std::uint64_t>(i));
      w.key("server_name");
      w.string(i < data->server_names.size() ? std::string_view(data->server_names[i]) : std::string_view());
      w.key("is_local");
      w.boolean(i < data->local_flags.size() && data->local_flags[i] != 0);
      w.key("drive_label");
      w.string(ntfs_cache::drive_root_text(*data, i));
      w.end_object();
    }
    w.end_array();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler live_status_handler(std::shared_ptr<const ntfs_cache::WatchStatus> status) {
  return [status = std::move(status)](http::RequestContext& context) {
    const std::vector<ntfs_cache::DriveWatch> drives =
        status ? status->drives() : std::vector<ntfs_cache::DriveWatch>{};
    json::Writer w;
    w.begin_object();
    w.key("partial");
    w.boolean(std::any_of(drives.begin(), drives.end(), [](const auto& d) { return d.partial; }));
    w.key("drives");
    w.begin_array();
    for (const auto& d : drives) {
      w.begin_object();
      w.key("root");
      w.string(d.root);
      w.key("mode");
      w.string(d.mode);
      w.key("partial");
      w.boolean(d.partial);
      w.key("reason");
      w.string(d.reason);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

}  // namespace vandrelle::com::search
