#include "core/search/matcher/ranked_search.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/search/matcher/distinct_scan.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/matcher/name_filter.hpp"
#include "core/search/matcher/query_limits.hpp"

namespace vandrelle::search::matcher {

namespace {

using ntfs_cache::CoreData;
using ntfs_cache::ViewEntry;
using Result = std::expected<std::vector<ViewEntry>, Error>;
using TierLists = std::array<std::vector<RankedHit>, 6>;

// A work piece handles whole chunks of this many candidates; the tiers keep candidate order
// because chunks are joined in order.
constexpr std::size_t kChunk = 1000;

RankedHit pack(ViewEntry e, unsigned tier, std::uint64_t length) {
  return static_cast<RankedHit>(e.slot) | static_cast<RankedHit>(e.drive) << 32 |
         static_cast<RankedHit>(tier) << 40 | std::min<std::uint64_t>(length, 255) << 48;
}

ViewEntry unpack(RankedHit h) {
  return ViewEntry{static_cast<std::uint8_t>(h >> 32), static_cast<std::uint32_t>(h)};
}

bool valid_utf8(std::string_view s) { return base::is_valid_utf8(s); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Full-path lengths of one scan, each folder's counted once: most hits are files of a few folders,
// and walking every hit's whole chain would cost more than the match itself. An entry's length is
// its folder's plus a separator and its name, except where separators at the seams change that
// (names that begin with one, a folder whose path ends with one, an empty name): those, and every
// folder, are counted by full_path_len itself, so the lengths are always exactly its.
class PathLengths {
 public:
  explicit PathLengths(const CoreData& core) : core_(core), folders_(core.slots.size()) {
    for (std::size_t d = 0; d < core.slots.size(); ++d)
      folders_[d] = std::make_unique<std::uint32_t[]>(core.slots[d].size());
  }

  std::uint64_t of(ViewEntry e) {
    const ntfs_cache::DriveSlots& slots = core_.slots[e.drive];
    const ntfs_cache::FileInfo& info = slots[e.slot];
    const std::string_view name = name_arena::interned_name_bytes(info.name);
    const std::uint32_t parent = info.parent;
    if (parent == 0 || parent >= slots.size() || !slots[parent].is_live() || name.empty() ||
        is_separator(name.front())) {
      return ntfs_cache::full_path_len(core_.slots, e.drive, e.slot);
    }
    const std::string_view folder = name_arena::interned_name_bytes(slots[parent].name);
    if (folder.empty() || is_separator(folder.back()))
      return ntfs_cache::full_path_len(core_.slots, e.drive, e.slot);
    // Stored plus one, so 0 means not counted yet. Threads that count the same folder store the
    // same value.
    std::atomic_ref<std::uint32_t> cell(folders_[e.drive][parent]);
    std::uint32_t known = cell.load(std::memory_order_relaxed);
    if (known == 0) {
      const std::uint64_t len = ntfs_cache::full_path_len(core_.slots, e.drive, parent);
      known = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, 0xFFFFFFF0u)) + 1;
      cell.store(known, std::memory_order_relaxed);
    }
    if (known == 1)
      return ntfs_cache::full_path_len(core_.slots, e.drive, e.slot);  // the folder's path is empty
    return (known - 1) + 1 + name.size();
  }

 private:
  const CoreData& core_;
  std::vector<std::unique_ptr<std::uint32_t[]>> folders_;
};

using Marks = std::vector<std::vector<std::uint8_t>>;

// One candidate: the tier it lands in, or none. The full path is built at most once. With `marks`
// (a distinct-name answer) the text test is a look-up; without, the filter tests the texts.
struct Tester {
  const NameFilter& filter;
  const CoreData& core;
  const Marks* marks;
  PathLengths& lengths;

  std::expected<std::optional<RankedHit>, Error> operator()(MatchScratch& scratch,
                                                            std::vector<std::string_view>& parts,
                                                            std::string& path, ViewEntry e) const {
    if (!filter.drive_allowed(e.drive) || e.drive >= core.slots.size()) return std::nullopt;
    std::uint8_t mark = 0;
    if (marks) {
      // Marks are set for live slots only, and reading one byte per entry is far cheaper than its
      // record: most entries end here.
      const auto& m = (*marks)[e.drive];
      mark = e.slot < m.size() ? m[e.slot] : 0;
      const bool may_match =
          (mark & kOwnNameMark) || (filter.target() == SearchTarget::full_path && (mark & kChainMark));
      if (!may_match) return std::nullopt;
    }
    if (!ntfs_cache::slot_is_live(core.slots[e.drive], e.slot)) return std::nullopt;
    const ntfs_cache::FileInfo& info = core.slots[e.drive][e.slot];
    const std::string_view name = name_arena::interned_name_bytes(info.name);
    const EntryView view{e.drive, name, info.is_dir != 0, info.size, info.modified};
    if (!filter.attributes_pass(view)) return std::nullopt;
    bool built = false;
    const auto build = [&] {
      if (!built) ntfs_cache::build_full_path(core.slots, e.drive, e.slot, parts, path);
      built = true;
    };
    if (filter.has_path_filter()) {
      build();
      if (!filter.path_passes(scratch, path)) return std::nullopt;
    }
    bool by_name = false;
    if (marks) {
      by_name = (mark & kOwnNameMark) != 0;
    } else {
      auto name_hit = filter.text_matches(scratch, name);
      if (!name_hit) return std::unexpected(name_hit.error());
      by_name = *name_hit;
      if (!by_name) {
        if (filter.target() != SearchTarget::full_path) return std::nullopt;
        build();
        auto path_hit = filter.text_matches(scratch, path);
        if (!path_hit) return std::unexpected(path_hit.error());
        if (!*path_hit) return std::nullopt;
      }
    }
    const unsigned tier = launcher_category(name, info.executable == 1) + (by_name ? 3u : 0u);
    const std::uint64_t length = built ? path.size() : lengths.of(e);
    return pack(e, tier, length);
  }
};

template <typename At>
Result ranked_scan(const NameFilter& filter, const CoreData& core, std::size_t count, const At& at,
                   bool ascending) {
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<TierLists> found(chunks);
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<Error> error;
  const auto fail = [&](Error e) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(e);
    failed = true;
  };
  // One pass over the distinct names answers the text test for every entry when the query allows
  // it (a plain word, by name or by full path) and the scan covers enough of the index.
  auto marks = distinct_name_marks(filter, core, count, nullptr);
  if (!marks) return std::unexpected(marks.error());
  PathLengths lengths(core);
  const Tester test{filter, core, *marks ? &**marks : nullptr, lengths};
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        auto scratch = filter.make_scratch();
        if (!scratch) return fail(scratch.error());
        std::vector<std::string_view> parts;
        std::string path;
        for (std::size_t c = r.begin(); c != r.end() && !failed.load(std::memory_order_relaxed); ++c) {
          const std::size_t end = std::min(count, (c + 1) * kChunk);
          for (std::size_t i = c * kChunk; i < end; ++i) {
            auto hit = test(*scratch, parts, path, at(i));
            if (!hit) return fail(hit.error());
            if (*hit) found[c][(**hit >> 40) & 0xFF].push_back(**hit);
          }
        }
      });
  if (error) return std::unexpected(*error);
  if (auto deferred = filter.deferred_error()) return std::unexpected(*deferred);
  TierLists tiers;
  for (unsigned t = 0; t < 6; ++t) {
    for (auto& chunk : found) tiers[t].insert(tiers[t].end(), chunk[t].begin(), chunk[t].end());
    sort_tier_by_key(tiers[t], !ascending);
  }
  std::vector<ViewEntry> out;
  std::size_t total = 0;
  for (const auto& t : tiers) total += t.size();
  out.reserve(total);
  for (unsigned k = 0; k < 6; ++k) {
    const auto& tier = tiers[ascending ? 5 - k : k];
    for (RankedHit h : tier) out.push_back(unpack(h));
  }
  return out;
}

template <typename At>
Result run_ranked(std::size_t count, const At& at, const SearchQuery& query, const CoreData& core) {
  if (auto refused = check_query_limits(query)) return std::unexpected(std::move(*refused));
  auto filter = NameFilter::compile(query);
  if (!filter) return std::unexpected(filter.error());
  if (!*filter) return std::vector<ViewEntry>{};
  return ranked_scan(**filter, core, count, at, query.ascending);
}

bool takes_single_char_path(const SearchQuery& q) {
  return q.mode == QueryMode::wildcard && q.text.size() == 1 && !q.wildcard &&
         q.path_syntax == PathSyntax::wildcard;
}

}  // namespace

std::uint8_t launcher_category(std::string_view name, bool executable) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return executable ? 1 : 0;
  const std::string_view ext = name.substr(dot + 1);
  if (base::is_ascii(ext)) {
    // Most names: no Unicode case mapping needed (and ICU's takes a process-wide lock per call).
    const auto is = [&](std::string_view word) { return base::ascii_iequals(ext, word); };
    if (is("desktop") || is("lnk")) return 2;
    if (is("appimage")) return 1;
    return executable ? 1 : 0;
  }
  if (!valid_utf8(ext)) return executable ? 1 : 0;
  // The root locale's mapping: a Turkish or Lithuanian setting must not change which names count.
  const std::string lower = base::unicode_lower(ext);
  if (lower == "desktop" || lower == "lnk") return 2;
  if (lower == "appimage") return 1;
  return executable ? 1 : 0;
}

void sort_tier_by_key(std::vector<RankedHit>& tier, bool descending) {
  if (tier.size() < 2) return;
  std::array<std::size_t, 257> start{};
  for (RankedHit h : tier) ++start[(h >> 48) + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  std::vector<RankedHit> sorted(tier.size());
  for (RankedHit h : tier) sorted[start[h >> 48]++] = h;
  if (descending) {
    // Buckets from 255 down to 0, each keeping its order.
    std::vector<RankedHit> reordered;
    reordered.reserve(sorted.size());
    std::size_t end = sorted.size();
    for (int key = 255; key >= 0; --key) {
      const std::size_t begin = key == 0 ? 0 : start[static_cast<std::size_t>(key) - 1];
      reordered.insert(reordered.end(), sorted.begin() + static_cast<std::ptrdiff_t>(begin),
                       sorted.begin() + static_cast<std::ptrdiff_t>(end));
      end = begin;
    }
    sorted = std::move(reordered);
  }
  tier = std::move(sorted);
}

Result ranked_wildcard_matcher(std::span<const ViewEntry> entries, const SearchQuery& query,
                               const CoreData& core) {
  return run_ranked(
      entries.size(), [&](std::size_t i) { return entries[i]; }, query, core);
}

Result ranked_wildcard_matcher(const ntfs_cache::IndexView& view, const SearchQuery& query,
                               const CoreData& core) {
  return run_ranked(
      view.size(), [&](std::size_t i) { return view.at(i); }, query, core);
}

Result ranked_search_name_index(const SearchQuery& query, const CoreData& core, std::shared_mutex& core_lock,
                                std::optional<std::span<const ViewEntry>> entries) {
  if (auto refused = check_query_limits(query)) return std::unexpected(std::move(*refused));
  Result result = std::vector<ViewEntry>{};
  {
    std::shared_lock lock(core_lock);
    const ntfs_cache::IndexView& view = select_view(core, query.sort);
    if (takes_single_char_path(query)) {
      auto filter = NameFilter::compile_single_char(query);
      if (!filter) return std::vector<ViewEntry>{};
      result = entries ? ranked_scan(
                             *filter, core, entries->size(), [&](std::size_t i) { return (*entries)[i]; },
                             query.ascending)
                       : ranked_scan(
                             *filter, core, view.size(), [&](std::size_t i) { return view.at(i); },
                             query.ascending);
    } else {
      result = entries ? ranked_wildcard_matcher(*entries, query, core)
                       : ranked_wildcard_matcher(view, query, core);
    }
  }
  if (result && !query.ascending) std::reverse(result->begin(), result->end());
  return result;
}

}  // namespace vandrelle::search::matcher
