#include "core/search/matcher/index_search.hpp"

#include <atomic>
#include <mutex>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/search/matcher/distinct_scan.hpp"
#include "core/search/matcher/name_filter.hpp"
#include "core/search/matcher/query_limits.hpp"

namespace vandrelle::search::matcher {
namespace {

using ntfs_cache::CoreData;
using ntfs_cache::ViewEntry;
using Result = std::expected<std::vector<ViewEntry>, Error>;

// Tests one entry of the index with the filter; free or out-of-range slots never match.
std::expected<bool, Error> test_entry(const NameFilter& filter, MatchScratch& scratch, const CoreData& core,
                                      std::vector<std::string_view>& parts, ViewEntry e) {
  if (!filter.drive_allowed(e.drive)) return false;
  if (e.drive >= core.slots.size() || !ntfs_cache::slot_is_live(core.slots[e.drive], e.slot)) return false;
  const ntfs_cache::FileInfo& info = core.slots[e.drive][e.slot];
  EntryView view{e.drive, name_arena::interned_name_bytes(info.name), info.is_dir != 0, info.size,
                 info.modified};
  return entry_matches(filter, scratch, view, [&]() -> std::string_view {
    ntfs_cache::build_full_path(core.slots, e.drive, e.slot, parts, scratch.path_buffer);
    return scratch.path_buffer;
  });
}

// Views are sorted by key, not by slot, so consecutive entries sit far apart in memory and the
// scan waits on cache misses, first for the record, then for its name. Asking for both a few
// entries ahead hides most of that latency.
constexpr std::size_t kRecordLookahead = 16;
constexpr std::size_t kNameLookahead = 8;

void prefetch_record(const CoreData& core, ViewEntry e) {
  if (e.drive < core.slots.size() && e.slot < core.slots[e.drive].size())
    __builtin_prefetch(&core.slots[e.drive][e.slot]);
}

void prefetch_name(const CoreData& core, ViewEntry e) {
  if (e.drive < core.slots.size() && e.slot < core.slots[e.drive].size()) {
    if (const std::uint8_t* rec = core.slots[e.drive][e.slot].name.record()) __builtin_prefetch(rec);
  }
}

// How many entries a piece tests between two looks at the budget's clock: reading the clock costs
// about as much as testing a plain name, and a few hundred entries take microseconds even for a
// costly pattern, so a spent budget stops the scan promptly.
constexpr std::size_t kBudgetStride = 256;

// Splits [0, count) into pieces, one scratch per piece, and joins the matches in order. A spent
// `budget` stops every piece and fails the scan.
template <typename At>
Result scan_entries(const NameFilter& filter, const CoreData& core, std::size_t count, const At& at,
                    ScanBudget* budget) {
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // A few pieces per worker keep the load even when matches cluster in one part of a view.
  const std::size_t pieces = std::max<std::size_t>(1, std::min(count, workers * 4));
  std::vector<std::vector<ViewEntry>> found(pieces);
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<Error> error;
  auto fail = [&](Error e) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(e);
    failed = true;
  };
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t piece) {
    auto scratch = filter.make_scratch();
    if (!scratch) return fail(scratch.error());
    std::vector<std::string_view> parts;
    parts.reserve(16);
    const std::size_t begin = count * piece / pieces, end = count * (piece + 1) / pieces;
    for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      if (budget && (i - begin) % kBudgetStride == 0 && budget->spent()) {
        failed = true;
        return;
      }
      if (i + kRecordLookahead < end) prefetch_record(core, at(i + kRecordLookahead));
      if (i + kNameLookahead < end) prefetch_name(core, at(i + kNameLookahead));
      const ViewEntry e = at(i);
      auto m = test_entry(filter, *scratch, core, parts, e);
      if (!m) return fail(m.error());
      if (*m) found[piece].push_back(e);
    }
  });
  if (error) return std::unexpected(*error);
  if (budget && budget->was_spent()) return std::unexpected(Error::over_budget(budget->limit().count()));
  if (auto deferred = filter.deferred_error()) return std::unexpected(*deferred);
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<ViewEntry> out;
  out.reserve(total);
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The slot-order scan tests every live slot: worth it when the scan covers a quarter of the index
// or more.
bool slot_order_pays(const CoreData& core, std::size_t count) {
  std::size_t slots = 0;
  for (const auto& d : core.slots) slots += d.size();
  return count * 4 >= slots;
}

// The scan of a compiled filter over a view or a list (`source`), by the method asked for.
template <typename Source, typename At>
Result run_filter(const NameFilter& filter, const CoreData& core, const Source& source, std::size_t count,
                  const At& at, ScanBudget* budget, ScanMethod method) {
  const bool distinct = method != ScanMethod::entry_by_entry;
  if (distinct && distinct_scan_pays(filter, core, count))
    return scan_distinct_names(filter, core, source, budget, /*few_hits=*/method == ScanMethod::automatic);
  // Whole paths are tested: over a large part of the index, reading the records in slot order and
  // composing each folder's path once beats walking every entry's chain in view order.
  if (distinct && filter.needs_full_path() && slot_order_pays(core, count)) {
    auto by_word = scan_regex_by_word(filter, core, source, budget);
    if (!by_word) return std::unexpected(by_word.error());
    if (*by_word) return std::move(**by_word);
    auto by_words =
        scan_by_path_words(filter, core, source, budget, /*few_hits=*/method == ScanMethod::automatic);
    if (!by_words) return std::unexpected(by_words.error());
    if (*by_words) return std::move(**by_words);
    return scan_in_slot_order(filter, core, source, budget);
  }
  return scan_entries(filter, core, count, at, budget);
}

template <typename Source, typename At>
Result run_main(const Source& source, std::size_t count, const At& at, const SearchQuery& query,
                const CoreData& core, ScanBudget* budget, ScanMethod method) {
  if (auto refused = check_query_limits(query)) return std::unexpected(std::move(*refused));
  auto filter = NameFilter::compile(query);
  if (!filter) return std::unexpected(filter.error());
  if (!*filter) return std::vector<ViewEntry>{};
  return run_filter(**filter, core, source, count, at, budget, method);
}

// A one-byte wildcard query is a plain substring test; options or an unknown path syntax need the
// full scanner.
bool takes_single_char_path(const SearchQuery& q) {
  return q.mode == QueryMode::wildcard && q.text.size() == 1 && !q.wildcard &&
         q.path_syntax == PathSyntax::wildcard;
}

}  // namespace

const ntfs_cache::IndexView& select_view(const CoreData& core, SortKey sort) {
  using ntfs_cache::ViewKind;
  switch (sort) {
    case SortKey::ext:
      return core.view(ViewKind::kExt);
    case SortKey::size:
      return core.view(ViewKind::kSize);
    case SortKey::modified:
      return core.view(ViewKind::kModified);
    case SortKey::full_path:
      return core.view(ViewKind::kFullPath);
    case SortKey::name:
    case SortKey::other:
      break;
  }
  return core.view(ViewKind::kName);
}

Result build_wildcard_matcher(const ntfs_cache::IndexView& view, const SearchQuery& query,
                              const CoreData& core, ScanBudget* budget, ScanMethod method) {
  return run_main(
      view, view.size(), [&](std::size_t i) { return view.at(i); }, query, core, budget, method);
}

Result build_wildcard_matcher(std::span<const ViewEntry> entries, const SearchQuery& query,
                              const CoreData& core, ScanBudget* budget, ScanMethod method) {
  return run_main(
      entries, entries.size(), [&](std::size_t i) { return entries[i]; }, query, core, budget, method);
}

Result search_name_index(const SearchQuery& query, const CoreData& core, std::shared_mutex& core_lock,
                         std::optional<std::span<const ViewEntry>> entries, ScanBudget* budget,
                         ScanMethod method) {
  // Checked before the lock: a refused query never makes the index's writers wait.
  if (auto refused = check_query_limits(query)) return std::unexpected(std::move(*refused));
  std::shared_lock lock(core_lock);
  const ntfs_cache::IndexView& view = select_view(core, query.sort);
  if (takes_single_char_path(query)) {
    auto filter = NameFilter::compile_single_char(query);
    if (!filter) return std::vector<ViewEntry>{};
    if (entries)
      return run_filter(
          *filter, core, *entries, entries->size(), [&](std::size_t i) { return (*entries)[i]; }, budget,
          method);
    return run_filter(
        *filter, core, view, view.size(), [&](std::size_t i) { return view.at(i); }, budget, method);
  }
  if (entries) return build_wildcard_matcher(*entries, query, core, budget, method);
  return build_wildcard_matcher(view, query, core, budget, method);
}

}  // namespace vandrelle::search::matcher
