#include "core/search/matcher/distinct_scan.hpp"

#include <atomic>
#include <bit>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/search/matcher/name_grams.hpp"

namespace vandrelle::search::matcher {
namespace {

using ntfs_cache::CoreData;
using ntfs_cache::DriveSlots;
using ntfs_cache::ViewEntry;
using Result = std::expected<std::vector<ViewEntry>, Error>;

// The mark of one slot. kNameHit: the slot is live and its name matches. The rest only in the
// per-component form: kResolved once the slot's chain was followed, then kPathHit when a name on
// it matches, kBroken when it does not resolve (its path is empty); kVisiting while a chain walk
// is on the slot, so that a parent cycle is seen.
constexpr std::uint8_t kNameHit = 1;
constexpr std::uint8_t kResolved = 2;
constexpr std::uint8_t kPathHit = 4;
constexpr std::uint8_t kBroken = 8;
constexpr std::uint8_t kVisiting = 16;

// Slots per task in the passes over a drive's records, and between looks at the budget.
constexpr std::size_t kSlotGrain = 16384;

// The first failure of a parallel step; later ones are dropped.
struct Failure {
  std::mutex mu;
  std::optional<Error> error;  // GUARDED_BY(mu)
  std::atomic<bool> failed{false};
  void set(Error e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
    failed = true;
  }
};

// The arena records of the names that matched: an open-addressing set of addresses, filled by many
// threads at once and then only read.
class RecordSet {
 public:
  explicit RecordSet(std::size_t expected)
      : bits_(std::max(4, static_cast<int>(std::bit_width(expected * 2)))), table_(std::size_t{1} << bits_) {}

  void insert_concurrent(const std::uint8_t* record) {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = slot_of(record);; i = (i + 1) & mask) {
      std::atomic_ref<const std::uint8_t*> slot(table_[i]);
      const std::uint8_t* seen = nullptr;
      if (slot.compare_exchange_strong(seen, record, std::memory_order_relaxed) || seen == record) return;
    }
  }

  bool contains(const std::uint8_t* record) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = slot_of(record); table_[i] != nullptr; i = (i + 1) & mask)
      if (table_[i] == record) return true;
    return false;
  }

 private:
  std::size_t slot_of(const std::uint8_t* record) const {
    return (reinterpret_cast<std::uintptr_t>(record) * 0x9E3779B97F4A7C15ull) >> (64 - bits_);
  }

  int bits_;
  std::vector<const std::uint8_t*> table_;
};

// Tests the query's text condition once on every distinct name the prefilter lets through.
std::expected<RecordSet, Error> match_names(const NameFilter& filter, ScanBudget* budget) {
  NameGrams& grams = NameGrams::global();
  grams.catch_up();
  const GramProbe probe{filter.required_word(), filter.word_is_caseless()};
  struct Local {
    std::optional<MatchScratch> scratch;
    std::vector<const std::uint8_t*> hits;
  };
  tbb::enumerable_thread_specific<Local> locals;
  Failure failure;
  grams.visit(probe, [&](const std::uint8_t* begin, const std::uint8_t* end) {
    if (failure.failed.load(std::memory_order_relaxed)) return false;
    // A spent budget sets no error here: the caller turns it into kOverBudget.
    if (budget && budget->spent()) return false;
    Local& local = locals.local();
    if (!local.scratch) {
      auto scratch = filter.make_scratch();
      if (!scratch) {
        failure.set(scratch.error());
        return false;
      }
      local.scratch.emplace(std::move(*scratch));
    }
    for (const std::uint8_t* p = begin; p < end; p += arena_record_bytes(p)) {
      auto m =
          filter.text_matches(*local.scratch, name_arena::interned_name_bytes(name_arena::InternedName(p)));
      if (!m) {
        failure.set(m.error());
        return false;
      }
      if (*m) local.hits.push_back(p);
    }
    return true;
  });
  if (failure.error) return std::unexpected(*failure.error);
  if (budget && budget->was_spent()) return std::unexpected(Error::over_budget(budget->limit().count()));
  std::size_t total = 0;
  for (const Local& l : locals) total += l.hits.size();
  RecordSet set(total);
  for (const Local& l : locals) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, l.hits.size(), 4096), [&](const auto& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) set.insert_concurrent(l.hits[i]);
    });
  }
  return set;
}

// Follows the chain above `slot` up to a slot already resolved (or the root), then marks every
// slot it passed: broken when the chain does not resolve, else a path hit when a name on it
// matched. Single-threaded; amortised over a drive every slot is passed once.
void resolve_chain(const DriveSlots& slots, std::vector<std::uint8_t>& marks, std::uint32_t slot,
                   std::uint8_t root_state, std::vector<std::uint32_t>& stack) {
  stack.clear();
  std::uint8_t base = 0;
  for (std::uint32_t cur = slot;; cur = slots[cur].parent) {
    if (cur == 0) {
      base = root_state;
      break;
    }
    if (cur >= slots.size() || slots[cur].is_free()) {
      base = kBroken;
      break;
    }
    const std::uint8_t m = marks[cur];
    if (m & kResolved) {
      base = m & (kPathHit | kBroken);
      break;
    }
    // Back on a slot of this walk: a parent cycle, which only a broken vector has; every slot on
    // or below it has no path, as the path builder sees it.
    if (m & kVisiting) {
      base = kBroken;
      break;
    }
    marks[cur] = m | kVisiting;
    stack.push_back(cur);
  }
  for (std::size_t i = stack.size(); i-- > 0;) {
    std::uint8_t& m = marks[stack[i]];
    const std::uint8_t state =
        base == kBroken ? kBroken : (((m & kNameHit) || base == kPathHit) ? kPathHit : 0);
    m = static_cast<std::uint8_t>((m & kNameHit) | kResolved | state);
    base = state;
  }
}

// Carries the folders' marks down to everything below them: folders first, one at a time (about
// one entry in ten), then the other entries in parallel from their parent's mark.
bool carry_down(const DriveSlots& slots, std::vector<std::uint8_t>& marks, ScanBudget* budget) {
  if (slots.empty()) return true;
  // The root's parent path ends every chain; it counts when it is live and its name matched.
  const std::uint8_t root_state = (slots[0].is_live() && (marks[0] & kNameHit)) ? kPathHit : 0;
  if (root_state) marks[0] |= kPathHit;
  std::vector<std::uint32_t> stack;
  const auto n = static_cast<std::uint32_t>(slots.size());
  for (std::uint32_t s = 1; s < n; ++s) {
    if ((s % kSlotGrain) == 0 && budget && budget->spent()) return false;
    if (slots[s].is_dir && slots[s].is_live() && !(marks[s] & kResolved))
      resolve_chain(slots, marks, s, root_state, stack);
  }
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> leftovers;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(1, n, kSlotGrain), [&](const auto& r) {
    if (budget && budget->spent()) return;
    for (std::uint32_t s = r.begin(); s != r.end(); ++s) {
      const ntfs_cache::FileInfo& info = slots[s];
      if (info.is_dir || info.is_free()) continue;
      std::atomic_ref<std::uint8_t> mine(marks[s]);
      const std::uint8_t m = mine.load(std::memory_order_relaxed);
      std::uint8_t up = root_state;
      if (info.parent != 0) {
        // A parent that is no resolved folder (free, a file, out of range) is rare: left for the
        // chain walk below rather than raced for here.
        if (info.parent >= n) {
          up = kBroken;
        } else {
          const std::uint8_t pm =
              std::atomic_ref<std::uint8_t>(marks[info.parent]).load(std::memory_order_relaxed);
          if (!(pm & kResolved) || !slots[info.parent].is_dir) {
            leftovers.local().push_back(s);
            continue;
          }
          up = pm & (kPathHit | kBroken);
        }
      }
      const std::uint8_t state =
          up == kBroken ? kBroken : (((m & kNameHit) || up == kPathHit) ? kPathHit : 0);
      mine.store(static_cast<std::uint8_t>(m | kResolved | state), std::memory_order_relaxed);
    }
  });
  if (budget && budget->was_spent()) return false;
  for (const auto& list : leftovers)
    for (std::uint32_t s : list)
      if (!(marks[s] & kResolved)) resolve_chain(slots, marks, s, root_state, stack);
  return true;
}

// One byte per slot of every allowed drive: its name's hit, and in the per-component form the hit
// of its path.
std::optional<std::vector<std::vector<std::uint8_t>>> mark_slots(const NameFilter& filter,
                                                                 const CoreData& core, const RecordSet& hits,
                                                                 ScanBudget* budget) {
  std::vector<std::vector<std::uint8_t>> marks(core.slots.size());
  const bool per_component = filter.distinct_form() == NameFilter::DistinctForm::kPerComponent;
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    if (!filter.drive_allowed(static_cast<std::uint8_t>(d))) continue;
    const DriveSlots& slots = core.slots[d];
    std::vector<std::uint8_t>& m = marks[d];
    m.assign(slots.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size(), kSlotGrain), [&](const auto& r) {
      if (budget && budget->spent()) return;
      for (std::size_t s = r.begin(); s != r.end(); ++s)
        if (slots[s].is_live() && hits.contains(slots[s].name.record())) m[s] = kNameHit;
    });
    if (budget && budget->was_spent()) return std::nullopt;
    if (per_component && !carry_down(slots, m, budget)) return std::nullopt;
  }
  return marks;
}

template <typename At>
Result scan_marks(const NameFilter& filter, const CoreData& core, std::size_t count, const At& at,
                  ScanBudget* budget) {
  auto hits = match_names(filter, budget);
  if (!hits) return std::unexpected(hits.error());
  auto marks = mark_slots(filter, core, *hits, budget);
  if (!marks) return std::unexpected(Error::over_budget(budget->limit().count()));
  const std::uint8_t want =
      filter.distinct_form() == NameFilter::DistinctForm::kPerComponent ? kPathHit : kNameHit;
  const bool attributes = filter.has_attribute_conditions();
  const bool path_filter = filter.has_path_filter();

  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t pieces = std::max<std::size_t>(1, std::min(count, workers * 4));
  std::vector<std::vector<ViewEntry>> found(pieces);
  Failure failure;
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t piece) {
    std::optional<MatchScratch> scratch;
    if (path_filter) {
      auto s = filter.make_scratch();
      if (!s) return failure.set(s.error());
      scratch.emplace(std::move(*s));
    }
    std::vector<std::string_view> parts;
    const std::size_t begin = count * piece / pieces, end = count * (piece + 1) / pieces;
    for (std::size_t i = begin; i < end && !failure.failed.load(std::memory_order_relaxed); ++i) {
      if (budget && (i - begin) % kSlotGrain == 0 && budget->spent()) return;
      const ViewEntry e = at(i);
      if (!filter.drive_allowed(e.drive) || e.drive >= marks->size()) continue;
      const std::vector<std::uint8_t>& m = (*marks)[e.drive];
      if (e.slot >= m.size() || !(m[e.slot] & want)) continue;
      if (attributes || path_filter) {
        const ntfs_cache::FileInfo& info = core.slots[e.drive][e.slot];
        const EntryView view{e.drive, name_arena::interned_name_bytes(info.name), info.is_dir != 0, info.size,
                             info.modified};
        if (attributes && !filter.attributes_pass(view)) continue;
        if (path_filter) {
          ntfs_cache::build_full_path(core.slots, e.drive, e.slot, parts, scratch->path_buffer);
          if (!filter.path_passes(*scratch, scratch->path_buffer)) continue;
        }
      }
      found[piece].push_back(e);
    }
  });
  if (failure.error) return std::unexpected(*failure.error);
  if (budget && budget->was_spent()) return std::unexpected(Error::over_budget(budget->limit().count()));
  if (auto deferred = filter.deferred_error()) return std::unexpected(*deferred);
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<ViewEntry> out;
  out.reserve(total);
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

}  // namespace

bool distinct_scan_pays(const NameFilter& filter, const CoreData& core, std::size_t count) {
  if (filter.distinct_form() == NameFilter::DistinctForm::kNone) return false;
  std::size_t slots = 0;
  for (const DriveSlots& d : core.slots) slots += d.size();
  return count * 4 >= slots;
}

Result scan_distinct_names(const NameFilter& filter, const CoreData& core, const ntfs_cache::IndexView& view,
                           ScanBudget* budget) {
  return scan_marks(
      filter, core, view.size(), [&](std::size_t i) { return view.at(i); }, budget);
}

Result scan_distinct_names(const NameFilter& filter, const CoreData& core, std::span<const ViewEntry> entries,
                           ScanBudget* budget) {
  return scan_marks(
      filter, core, entries.size(), [&](std::size_t i) { return entries[i]; }, budget);
}

}  // namespace vandrelle::search::matcher
