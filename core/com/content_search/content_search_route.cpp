#include "core/com/content_search/content_search_route.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "base/log.hpp"
#include "core/com/content_search/fan_out.hpp"
#include "core/com/content_search/snippet_finder.hpp"
#include "core/com/content_search/snippets.hpp"
#include "core/com/icon/icon_batch.hpp"
#include "core/com/search/drive_scope.hpp"
#include "core/com/search/name_search.hpp"
#include "core/com/search/search_cache.hpp"
#include "core/http/json_body.hpp"
#include "core/search/matcher/expression.hpp"
#include "core/search/matcher/pattern_set.hpp"
#include "core/search/query.hpp"
#include "textrix/src/store/doc_store_settings.hpp"

namespace vandrelle::com::content_search {

namespace {

namespace mx = vandrelle::search::matcher;

void refuse(http::HttpReply& reply, std::uint16_t status) { http::refuse(reply, http::kBadRequest, status); }

// A query the request got wrong (its mode, its pattern, its cost) is answered 400 with what the
// parser or the bound said, so the user can mend it; a failing index is the server's 500.
void refuse_query(http::HttpReply& reply, const ContentQueryError& error) {
  if (error.client_input()) return http::refuse(reply, {http::RefusalStyle::json_error, error.message}, 400);
  base::log(base::LogLevel::error, "content_search", "Search execution error: " + error.message);
  refuse(reply, 500);
}

// The one-entry hit cache: the normalised request is compared whole, so two searches never share
// an entry by a hash collision. The entry holds the searcher its document addresses belong to.
struct HitCacheEntry {
  records::ContentSearchReqJson request;
  std::uint64_t generation = 0;
  std::uint64_t annotations_version = 0;
  std::shared_ptr<const std::vector<ContentHit>> hits;
  std::shared_ptr<const textrix::Searcher> searcher;
  std::vector<std::string> warnings;
};

std::atomic<std::uint64_t> g_queries_run{0};

std::mutex g_cache_mu;
std::optional<HitCacheEntry> g_hit_cache;  // GUARDED_BY(g_cache_mu)

std::optional<HitCacheEntry> cache_lookup(const records::ContentSearchReqJson& request,
                                          std::uint64_t generation, std::uint64_t annotations_version) {
  std::lock_guard lock(g_cache_mu);
  if (!g_hit_cache) return std::nullopt;
  if (g_hit_cache->generation != generation) {
    // An entry from before a clearing is dead: let its searcher (and the segments it holds open)
    // go. A search that began before the clearing is itself the stale one: a newer entry stays.
    if (g_hit_cache->generation < generation) g_hit_cache.reset();
    return std::nullopt;
  }
  if (g_hit_cache->annotations_version != annotations_version || !(g_hit_cache->request == request))
    return std::nullopt;
  return g_hit_cache;
}

void cache_store(HitCacheEntry entry, const std::atomic<std::uint64_t>& generation) {
  std::lock_guard lock(g_cache_mu);
  // A clearing that came during the search makes its result stale: keep nothing.
  if (generation.load(std::memory_order_acquire) != entry.generation) return;
  g_hit_cache = std::move(entry);
}

// The one-entry row cache of searches that asked peers: the complete merged row list, so paging
// through such a search asks the peers once. Compared like the hit cache; the annotations version
// takes part because rows carry pins and groups.
using MergedRows = std::vector<std::pair<records::ContentSearchItemJson, bool>>;
struct RowCacheEntry {
  records::ContentSearchReqJson request;
  std::uint64_t generation = 0;
  std::uint64_t annotations_version = 0;
  // The logged-in peers when the rows were gathered: a login or logout changes who is asked.
  std::vector<std::string> peers;
  std::shared_ptr<const MergedRows> rows;
  std::vector<std::string> warnings;  // this instance's
};

std::mutex g_row_cache_mu;
std::optional<RowCacheEntry> g_row_cache;  // GUARDED_BY(g_row_cache_mu)

std::optional<RowCacheEntry> row_cache_lookup(const records::ContentSearchReqJson& request,
                                              std::uint64_t generation, std::uint64_t annotations_version,
                                              const std::vector<std::string>& peers) {
  std::lock_guard lock(g_row_cache_mu);
  if (!g_row_cache) return std::nullopt;
  if (g_row_cache->generation != generation) {
    if (g_row_cache->generation < generation) g_row_cache.reset();
    return std::nullopt;
  }
  if (g_row_cache->annotations_version != annotations_version || g_row_cache->peers != peers ||
      !(g_row_cache->request == request))
    return std::nullopt;
  return g_row_cache;
}

void row_cache_store(RowCacheEntry entry, const std::atomic<std::uint64_t>& generation) {
  std::lock_guard lock(g_row_cache_mu);
  if (generation.load(std::memory_order_acquire) != entry.generation) return;
  g_row_cache = std::move(entry);
}

// Pinned hits first (live on a local drive, their inode pinned), order kept on both sides.
void pin_first(std::vector<ContentHit>& hits, const ntfs_cache::CoreData& core,
               const search::AnnotationLookup& notes) {
  if (!notes.is_pinned) return;
  std::stable_partition(hits.begin(), hits.end(), [&](const ContentHit& h) {
    if (!search::is_live_local(core, h.drive, h.slot)) return false;
    auto inode = ntfs_cache::is_live_slot(core, h.drive, h.slot);
    return inode && notes.is_pinned(h.drive, *inode);
  });
}

// The merged rows of a search that asked peers, as annotations make them: with pins on, this
// instance's pinned rows first (order kept on both sides) and no peer row pinned; with groups on,
// no peer row in one of this instance's colour groups. This instance's rows were built with the
// same flags.
void apply_row_annotations(std::vector<std::pair<records::ContentSearchItemJson, bool>>& rows,
                           const search::AnnotationFlags& flags) {
  if (!flags.enabled) return;
  for (auto& [row, is_local] : rows) {
    if (is_local) continue;
    if (flags.pin) row.pinned = false;
    if (flags.groups) row.group.reset();
  }
  if (!flags.pin) return;
  std::stable_partition(rows.begin(), rows.end(),
                        [](const auto& entry) { return entry.second && entry.first.pinned.value_or(false); });
}

}  // namespace

std::expected<std::vector<std::pair<std::uint8_t, std::uint32_t>>, ContentQueryError> name_order(
    const records::SearchReqJson& condition, const ntfs_cache::CoreData& core, std::shared_mutex& lock) {
  const vandrelle::search::SearchQuery query = vandrelle::search::decode_search_query(condition);
  search::SearchResultCache scratch;
  auto result = search::run_name_search(condition, query, core, lock, scratch);
  if (!result) return query_failure(ContentQueryFailure::name_search, result.error().message());
  std::vector<std::pair<std::uint8_t, std::uint32_t>> order;
  order.reserve(result->hits.size());
  // The name search lists its hits in the condition's direction already: reversing them again
  // would turn a descending condition ascending.
  for (const auto& entry : result->hits) order.emplace_back(entry.drive, entry.slot);
  return order;
}

std::expected<std::vector<ContentHit>, ContentQueryError> run_content_search(
    const records::ContentSearchReqJson& request, const content::ContentIndex& index,
    const textrix::Searcher& searcher, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    std::vector<std::string>* warnings, std::chrono::steady_clock::time_point asked_at) {
  const bool by_file =
      request.sort_by == "file" && request.file_search_condition && !request.linear.value_or(false);
  if (!by_file) return run_content_query(request, index, searcher, core, core_lock, {}, warnings, asked_at);
  std::optional<std::expected<NameOrder, ContentQueryError>> found;
  tbb::task_group names;
  names.run([&] {
    try {
      found = name_order(*request.file_search_condition, core, core_lock);
    } catch (const std::exception& e) {
      found = query_failure(ContentQueryFailure::name_search, e.what());
    }
  });
  const AwaitNameOrder await_names = [&]() -> std::expected<NameOrder, ContentQueryError> {
    names.wait();
    if (!found)
      return query_failure(ContentQueryFailure::name_search, "file-search worker terminated unexpectedly");
    return std::move(*found);
  };
  auto hits = run_content_query(request, index, searcher, core, core_lock, await_names, warnings);
  names.wait();  // a query that failed early has not joined it
  return hits;
}

bool scope_has_remote_drive(const records::ContentSearchReqJson& request, const ntfs_cache::CoreData& core) {
  const auto remote = [&](std::size_t d) { return d < core.local_flags.size() && core.local_flags[d] != 1; };
  if (!request.drive_scope) {
    for (std::size_t d = 0; d < core.drive_count(); ++d)
      if (remote(d)) return true;
    return false;
  }
  for (const std::uint8_t d : request.drive_scope->drive_indices)
    if (d < core.drive_count() && remote(d)) return true;
  return false;
}

bool search_asks_peers(const records::ContentSearchReqJson& request, const ntfs_cache::CoreData& core,
                       const PeerNames& logged_in_peers) {
  if (scope_has_remote_drive(request, core)) return true;
  if (request.drive_scope || !logged_in_peers) return false;
  if (request.file_search_condition && request.file_search_condition->drive_scope) return false;
  return !unmounted_peer_names(core, logged_in_peers()).empty();
}

std::vector<std::pair<records::ContentSearchItemJson, bool>> merge_gathered_rows(
    const std::vector<GatheredRows>& lists, const records::ContentSearchReqJson& request) {
  std::vector<std::pair<records::ContentSearchItemJson, bool>> out;
  enum class Kind { score, name, full_path, size, modified, ext } kind;
  bool ascending = false;
  if (request.sort_by == "score") {
    kind = Kind::score;
    ascending = request.sort_asc;
  } else if (request.sort_by == "file") {
    const records::SearchReqJson* c =
        request.file_search_condition ? &*request.file_search_condition : nullptr;
    const std::string by = c ? c->sort_by : "name";
    kind = by == "ext"         ? Kind::ext
           : by == "size"      ? Kind::size
           : by == "modified"  ? Kind::modified
           : by == "full_path" ? Kind::full_path
                               : Kind::name;
    // Every instance lists its rows in the condition's order, reversed by a descending request
    // (run_content_query's last step); the merge walks them in that direction.
    ascending = (c ? c->sort_asc : true) == request.sort_asc;
  } else {
    for (const GatheredRows& list : lists)
      for (const auto& row : list.rows) out.emplace_back(row, list.is_local);
    return out;
  }
  using Key = std::variant<std::string_view, std::uint64_t, float>;
  const auto key_of = [&](const records::ContentSearchItemJson& row) -> Key {
    switch (kind) {
      case Kind::score:
        return row.score.value_or(0.0f);
      case Kind::size:
        return row.size;
      case Kind::modified:
        return row.modified;
      case Kind::full_path:
        return std::string_view(row.full_path);
      case Kind::ext: {
        const std::string_view name = row.name;
        const auto dot = name.rfind('.');
        return dot == std::string_view::npos ? name : name.substr(dot + 1);
      }
      case Kind::name:
        break;
    }
    return std::string_view(row.name);
  };
  // -1, 0, 1 in the merge's direction; an unordered pair of scores counts as equal.
  const auto compare = [&](const Key& a, const Key& b) {
    int c = 0;
    if (const auto* fa = std::get_if<float>(&a)) {
      const float fb = std::get<float>(b);
      c = *fa < fb ? -1 : fb < *fa ? 1 : 0;
    } else if (const auto* ua = std::get_if<std::uint64_t>(&a)) {
      const std::uint64_t ub = std::get<std::uint64_t>(b);
      c = *ua < ub ? -1 : ub < *ua ? 1 : 0;
    } else {
      const auto sa = std::get<std::string_view>(a), sb = std::get<std::string_view>(b);
      c = sa < sb ? -1 : sb < sa ? 1 : 0;
    }
    return ascending ? c : -c;
  };
  std::vector<std::size_t> pos(lists.size(), 0);
  for (;;) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (pos[i] >= lists[i].rows.size()) continue;
      if (!best || compare(key_of(lists[i].rows[pos[i]]), key_of(lists[*best].rows[pos[*best]])) < 0)
        best = i;
    }
    if (!best) break;
    out.emplace_back(lists[*best].rows[pos[*best]], lists[*best].is_local);
    ++pos[*best];
  }
  return out;
}

std::uint64_t content_queries_run() { return g_queries_run.load(std::memory_order_relaxed); }

namespace {

// The first look into a stored text for its snippet: two pages, enough for most texts whole and
// for the first match of most others; each later look is four times longer, so that a match a
// little past one look costs at most four times its depth to reach.
constexpr std::size_t kFirstSnippetLook = 8 * 1024;
// A text whose match lies past its first look is read, when its store keeps a map of it, only
// around the matched position: this far before the map's mark, and past the mark after next,
// beyond the snippet's radius (a phrase spread over lines, a window's edge moved to a blank).
constexpr std::size_t kWindowMargin = 1024;

constexpr std::size_t kLargestJudgedBodyBytes = 64u << 10;
}  // namespace

bool is_linear_content_search(const http::HttpRequest& request) {
  if (!http::has_json_content_type(request)) return false;
  const std::string_view body = http::json_body_text(request);
  // This runs on a network thread: a body far larger than any search needs is not read here but
  // sent with the costly ones (its route reads it there, and most likely refuses it).
  if (body.size() > kLargestJudgedBodyBytes) return true;
  // Most bodies are judged without being read: a linear one names its member, or is the array form
  // (whose first member it is), or spells the name with an escape.
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  const bool may_be = body.find("linear") != std::string_view::npos ||
                      body.find('\\') != std::string_view::npos ||
                      (first != std::string_view::npos && body[first] == '[');
  if (!may_be) return false;
  const auto record = json::parse<records::ContentSearchReqJson>(body);
  return record && record->linear.value_or(false);
}

std::optional<std::string_view> validate_content_scope(records::ContentSearchReqJson& request,
                                                       std::size_t drive_count,
                                                       std::span<const std::uint8_t> local_flags) {
  if (auto error = search::check_drive_scope(request.drive_scope, drive_count, local_flags)) return error;
  if (request.file_search_condition) {
    records::SearchReqJson& condition = *request.file_search_condition;
    if (!condition.drive_scope) condition.drive_scope = request.drive_scope;
    if (auto error = search::check_drive_scope(condition.drive_scope, drive_count, local_flags)) return error;
  }
  return std::nullopt;
}

PageCut cut_page(std::uint64_t n, std::uint64_t start, std::uint64_t end) {
  if (n == 0) return {0, start, end, 0, 0};
  if (start >= n) return {n, n, n, 0, 0};
  const std::uint64_t last = std::min(end, n - 1);
  return {n, start, last, start, last - start + 1};
}

namespace {

// The snippet of a long text from a window around the position where the postings place its
// match, when its store keeps a map of the text and the window shows every match.
std::optional<std::string> window_snippet(const SnippetFinder& finder, SnippetFinder::Scratch& scratch,
                                          const textrix::Searcher& searcher, textrix::Field body,
                                          textrix::DocAddress address, std::uint64_t radius) {
  const std::optional<std::uint32_t> position = finder.first_position(searcher, address, body);
  if (!position) return std::nullopt;
  const std::size_t margin =
      static_cast<std::size_t>(std::min<std::uint64_t>(radius, 1u << 20)) + kWindowMargin;
  auto window = searcher.text_near(address, body, *position, margin, margin);
  if (!window || !*window) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>((*window)->bytes.data()), (*window)->bytes.len());
  auto found = finder.find_in_window(text, (*window)->start, (*window)->full_len, radius, scratch);
  if (!found) return std::nullopt;
  return build_snippet(text.substr(found->from, found->to - found->from), radius, found->hits);
}

// The threads that build a page's snippet rows beside the calling one. Waking a sleeping worker
// costs the caller some 30 us and the worker as much again or more before its first row, so they
// are woken before the rows are prepared and wait there for them (a bounded while: a helper that
// waited in vain leaves, and one is woken in its place once the rows are there). All of them, the
// caller first, take the rows one by one from one counter: no row waits for a wake-up while a
// thread is free, and a slow row holds up no others.
class RowCrew {
 public:
  // Helpers for `rows` rows: one fewer than the rows, and than the threads of the arena.
  explicit RowCrew(std::size_t rows)
      : helpers_(std::min<std::size_t>(
            rows - std::min<std::size_t>(rows, 1),
            static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())) - 1)) {
    for (std::size_t k = 0; k < helpers_; ++k) group_.run([this] { help(); });
  }
  RowCrew(const RowCrew&) = delete;
  RowCrew& operator=(const RowCrew&) = delete;
  // Helpers still waiting leave; the crew ends when the last helper has.
  ~RowCrew() {
    state_.store(kDone, std::memory_order_release);
    try {
      group_.wait();
    } catch (...) {  // a helper's failure after `run` has returned: the rows are built or lost
    }
  }

  // Calls row(i, scratch) once for every i in [0, count), on this thread and the helpers, each
  // thread with a scratch of its own made by make_scratch() on its first row.
  template <class MakeScratch, class Row>
  void run(std::size_t count, const MakeScratch& make_scratch, const Row& row) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> take = [&] {
      std::optional<decltype(make_scratch())> scratch;
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        if (!scratch) scratch.emplace(make_scratch());
        row(i, *scratch);
      }
    };
    take_ = &take;
    state_.store(kReady, std::memory_order_release);
    const std::size_t gone = std::min(left_.load(std::memory_order_acquire), helpers_);
    for (std::size_t k = 0; k < gone && k + 1 < count; ++k) group_.run(take);
    try {
      take();
    } catch (...) {
      // The helpers hold this frame's counter and rows: they end before it does.
      next.store(count, std::memory_order_relaxed);
      try {
        group_.wait();
      } catch (...) {
      }
      throw;
    }
    group_.wait();  // rethrows a helper's failure
  }

 private:
  static constexpr int kWaiting = 0, kReady = 1, kDone = 2;
  // Longer than a page's rows take to prepare, short beside what a sleeping worker costs.
  static constexpr auto kLongestWait = std::chrono::microseconds(500);

  void help() {
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    int state = kWaiting;
    while ((state = state_.load(std::memory_order_acquire)) == kWaiting) {
      if (std::chrono::steady_clock::now() >= until) {
        left_.fetch_add(1, std::memory_order_acq_rel);
        return;
      }
      std::this_thread::yield();
    }
    if (state == kReady) (*take_)();
  }

  const std::size_t helpers_;
  tbb::task_group group_;
  std::atomic<int> state_{kWaiting};
  std::atomic<std::size_t> left_{0};
  const std::function<void()>* take_ = nullptr;  // set before state_ turns kReady
};

}  // namespace

std::vector<records::ContentSearchItemJson> build_content_rows(
    const std::vector<ContentHit>& hits, const records::ContentSearchReqJson& request,
    const ntfs_cache::CoreData& core, std::shared_mutex& core_lock, content::ContentService& service,
    const textrix::Searcher& searcher, const search::AnnotationFlags& flags) {
  struct Prepared {
    records::ContentSearchItemJson row;
    std::optional<std::uint64_t> inode;
    const ContentHit* hit = nullptr;
  };
  std::optional<RowCrew> crew;
  if (request.snippet) crew.emplace(hits.size());
  std::vector<Prepared> prepared;
  {
    std::shared_lock lock(core_lock);
    for (const ContentHit& hit : hits) {
      if (hit.drive >= core.drive_count() || hit.slot >= core.slots[hit.drive].size()) continue;
      records::SearchResultItem base = search::build_result_row(core, {hit.drive, hit.slot}, flags);
      Prepared p;
      p.row.server_name = std::move(base.server_name);
      p.row.name = std::move(base.name);
      p.row.full_path = std::move(base.full_path);
      p.row.size = base.size;
      p.row.modified = hit.modified_time;
      p.row.modified_raw = std::to_string(hit.modified_time);
      if (hit.score > 0.0f) p.row.score = hit.score;
      p.row.is_local = base.is_local;
      p.row.pinned = base.pinned;
      p.row.group = std::move(base.group);
      p.inode = ntfs_cache::is_live_slot(core, hit.drive, hit.slot);
      p.hit = &hit;
      prepared.push_back(std::move(p));
    }
  }
  if (!request.snippet) {
    std::vector<records::ContentSearchItemJson> rows;
    for (Prepared& p : prepared) rows.push_back(std::move(p.row));
    return rows;
  }
  const SnippetFinder finder = SnippetFinder::make(request, service.index());
  if (!finder.usable()) return {};
  const std::uint64_t radius = request.snippet_radius.value_or(kDefaultSnippetRadius);
  std::vector<std::uint8_t> keep(prepared.size(), 0);
  const auto build_row = [&](std::size_t i, SnippetFinder::Scratch& scratch) {
    Prepared& p = prepared[i];
    if (!p.inode) return;
    // The file was indexed again since the search: its document is not the one that matched.
    if (service.shared().indexed_modified({p.hit->drive, *p.inode}) != p.hit->modified_time) return;
    // A long text is read from its start, a longer head at a time, until the head shows every
    // match with its snippet: a multi-megabyte page whose words come early costs its first pages.
    std::size_t want = kFirstSnippetLook;
    SnippetFinder::HeadProgress progress;
    const textrix::DocAddress address{p.hit->segment_ord, p.hit->doc_id};
    bool window_tried = false;
    for (;;) {
      auto head = searcher.text_prefix(address, service.index().body, want);
      if (!head) break;
      const std::string_view text(reinterpret_cast<const char*>(head->bytes.data()), head->bytes.len());
      // Fewer bytes than asked: the text ends there (or its stored length is damaged).
      const std::uint64_t full_len = text.size() + 4 <= want ? text.size() : head->full_len;
      if (auto found = finder.find_in_head(text, full_len, radius, scratch, progress)) {
        p.row.snippet = build_snippet(text, radius, *found);
        keep[i] = 1;
        break;
      }
      // A long text whose match lies past its first two looks goes straight to where the
      // postings place the match, when its store keeps a map of it; else (or when that window
      // does not show every match) the heads grow as before. A match just past the first look
      // costs less in the second than the postings' read.
      if (!window_tried && want > kFirstSnippetLook && full_len >= textrix::kTextMapMinBytes) {
        window_tried = true;
        if (auto snippet = window_snippet(finder, scratch, searcher, service.index().body, address, radius)) {
          p.row.snippet = std::move(snippet);
          keep[i] = 1;
          break;
        }
      }
      want *= 4;
    }
  };
  // A row at a time from one counter: most rows cost a few tens of microseconds, and the few long
  // texts read near their match cost several times that; rows handed out in runs leave a slow run
  // on one thread while the others wait. The rows of the largest files are handed out first: a
  // long text may take a second look and a window read near its match, and one begun last holds up
  // the page while the other threads have nothing left to take. The rows keep their places.
  std::vector<std::size_t> order(prepared.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return prepared[a].row.size > prepared[b].row.size; });
  crew->run(
      prepared.size(), [&] { return finder.make_scratch(); },
      [&](std::size_t k, SnippetFinder::Scratch& scratch) { build_row(order[k], scratch); });
  std::vector<records::ContentSearchItemJson> rows;
  for (std::size_t i = 0; i < prepared.size(); ++i)
    if (keep[i]) rows.push_back(std::move(prepared[i].row));
  return rows;
}

namespace {

// Every hit is a file; a peer's rows are fetched from that peer in one batch.
void attach_content_icons(records::ResultPage<records::ContentSearchItemJson>& page,
                          const std::optional<records::InlineIconRequest>& inline_icon) {
  if (!inline_icon) return;
  std::vector<icon::BatchItem> items;
  items.reserve(page.data.size());
  for (const auto& row : page.data)
    items.push_back({row.server_name, row.full_path, icon::IconItemKind::kFile});
  std::vector<std::optional<records::InlineIcon>> icons;
  for (auto& got : icon::fetch_icons_batch(std::move(items), inline_icon->size)) {
    if (!got) {
      icons.emplace_back();
    } else {
      icons.push_back(
          records::InlineIcon{std::move(got->data), got->width, got->height, std::move(got->format)});
    }
  }
  page.icons = std::move(icons);
}

void handle_content_search(const ContentSearchDeps& deps, http::RequestContext& context) {
  content::ContentShared& shared = deps.service->shared();
  const std::uint64_t generation = shared.hit_cache_generation.load(std::memory_order_acquire);
  const std::uint64_t row_generation = shared.row_cache_generation.load(std::memory_order_acquire);
  auto parsed = http::read_json_body<records::ContentSearchReqJson>(context);
  if (!parsed) return;
  records::ContentSearchReqJson request = std::move(*parsed);
  if (request.start > request.end) return refuse(context.reply, 400);
  // A score ordering that keeps no documents cannot run; it is the request that is wrong.
  if (request.sort_by == "score" && request.score_top_k == 0u) return refuse(context.reply, 400);
  // The icons are attached to the page, not kept with the hits: the member leaves the cache key.
  const std::optional<records::InlineIconRequest> inline_icon = request.inline_icon;
  request.inline_icon.reset();

  const search::CoreHandle core = deps.core(context);
  if (!core.lock || !core.data) return refuse(context.reply, 500);
  const ntfs_cache::CoreData* data = nullptr;
  bool no_drives = false;
  {
    std::shared_lock lock(*core.lock);
    data = core.data->get();
    const std::size_t drives = data ? data->drive_count() : 0;
    const auto local =
        data ? std::span<const std::uint8_t>(data->local_flags) : std::span<const std::uint8_t>();
    if (validate_content_scope(request, drives, local)) return refuse(context.reply, 400);
    no_drives = drives == 0;
  }
  const std::uint64_t start = request.start, end = request.end;
  request.start = 0;
  request.end = 0;

  const search::AnnotationLookup notes = deps.annotations ? deps.annotations() : search::AnnotationLookup{};
  const search::AnnotationFlags flags{notes.enabled, notes.enabled && request.pin_priority.value_or(false),
                                      notes.enabled && request.use_groups.value_or(false), &notes};
  records::ResultPage<records::ContentSearchItemJson> page;
  if (no_drives) {
    http::reply_json(context.reply, records::write_content_search_page(page));
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t pin_version = flags.pin ? notes.version : 0;
  const bool indexing = shared.progress.snapshot().is_running;

  bool with_peers = false;
  if (deps.peers) {
    std::shared_lock lock(*core.lock);
    with_peers = search_asks_peers(request, *data, deps.logged_in_peers);
  }
  if (with_peers) {
    const std::uint64_t rows_version = notes.enabled ? notes.version : 0;
    std::vector<std::string> peers =
        deps.logged_in_peers ? deps.logged_in_peers() : std::vector<std::string>{};
    std::ranges::sort(peers);
    std::shared_ptr<const MergedRows> merged;
    if (!indexing) {
      if (auto cached = row_cache_lookup(request, row_generation, rows_version, peers)) {
        merged = cached->rows;
        page.warnings = cached->warnings;
      }
    }
    if (!merged) {
      // Every local row is built, as a peer builds all of its own, then the lists are merged.
      const textrix::Searcher searcher = deps.service->reader().searcher();
      g_queries_run.fetch_add(1, std::memory_order_relaxed);
      auto hits = run_content_search(request, deps.service->index(), searcher, *data, *core.lock,
                                     &page.warnings, context.request.received);
      if (!hits) return refuse_query(context.reply, hits.error());
      std::vector<GatheredRows> lists;
      lists.push_back(
          {build_content_rows(*hits, request, *data, *core.lock, *deps.service, searcher, flags), true});
      for (GatheredRows& list : deps.peers(request)) {
        list.is_local = false;
        // The page acts on a peer's row through that peer (previews go there by "x-proxy").
        for (records::ContentSearchItemJson& row : list.rows) row.is_local = false;
        lists.push_back(std::move(list));
      }
      MergedRows rows = merge_gathered_rows(lists, request);
      apply_row_annotations(rows, flags);
      merged = std::make_shared<const MergedRows>(std::move(rows));
      if (!shared.progress.snapshot().is_running)
        row_cache_store({request, row_generation, rows_version, std::move(peers), merged, page.warnings},
                        shared.row_cache_generation);
    }
    const PageCut cut = cut_page(merged->size(), start, end);
    page.total = cut.total;
    page.start = cut.start;
    page.end = cut.end;
    for (std::uint64_t i = cut.first; i < cut.first + cut.count; ++i) page.data.push_back((*merged)[i].first);
    page.data_len = page.data.size();
    attach_content_icons(page, inline_icon);
    http::reply_json(context.reply, records::write_content_search_page(page));
    return;
  }

  std::optional<HitCacheEntry> entry;
  if (!indexing) entry = cache_lookup(request, generation, pin_version);
  bool fresh = false;
  if (!entry) {
    auto searcher = std::make_shared<const textrix::Searcher>(deps.service->reader().searcher());
    g_queries_run.fetch_add(1, std::memory_order_relaxed);
    std::vector<std::string> warnings;
    auto hits = run_content_search(request, deps.service->index(), *searcher, *data, *core.lock, &warnings,
                                   context.request.received);
    if (!hits) return refuse_query(context.reply, hits.error());
    if (flags.pin && !hits->empty()) {
      std::shared_lock lock(*core.lock);
      pin_first(*hits, *data, notes);
    }
    entry = HitCacheEntry{request,
                          generation,
                          pin_version,
                          std::make_shared<const std::vector<ContentHit>>(std::move(*hits)),
                          std::move(searcher),
                          std::move(warnings)};
    fresh = true;
  }
  page.warnings = entry->warnings;
  const PageCut cut = cut_page(entry->hits->size(), start, end);
  const std::vector<ContentHit> slice(
      entry->hits->begin() + static_cast<std::ptrdiff_t>(cut.first),
      entry->hits->begin() + static_cast<std::ptrdiff_t>(cut.first + cut.count));
  page.total = cut.total;
  page.start = cut.start;
  page.end = cut.end;
  page.data = build_content_rows(slice, request, *data, *core.lock, *deps.service, *entry->searcher, flags);
  page.data_len = page.data.size();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  base::log(base::LogLevel::info, "content_search",
            fmt::format("Content Search Time Cost: {} Result Length: {}",
                        search::duration_debug_text(elapsed), page.total));
  attach_content_icons(page, inline_icon);
  http::reply_json(context.reply, records::write_content_search_page(page));
  if (fresh && !shared.progress.snapshot().is_running)
    cache_store(std::move(*entry), shared.hit_cache_generation);
}

}  // namespace

http::Handler content_search_handler(ContentSearchDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    try {
      handle_content_search(deps, context);
    } catch (const std::exception& e) {
      base::log(base::LogLevel::error, "content_search",
                fmt::format("Search execution task error: {}", e.what()));
      context.reply.clear_body();
      refuse(context.reply, 500);
    }
  };
}

}  // namespace vandrelle::com::content_search
