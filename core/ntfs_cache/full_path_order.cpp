#include "core/ntfs_cache/full_path_order.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <queue>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {
namespace {

constexpr std::uint32_t kSlotMask = ~kSubtreeMark;

int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string_view name_of(const DriveSlots& slots, std::uint32_t item) {
  return name_arena::interned_name_bytes(slots[item & kSlotMask].name);
}

// Sorts one folder's list; true when the folder cannot be ordered by the key rule.
bool sort_plan_group(const DriveSlots& slots, char sep, std::span<std::uint32_t> list) {
  for (std::uint32_t item : list) {
    const std::uint32_t s = item & kSlotMask;
    if (s >= slots.size() || slots[s].is_free()) return true;
    const std::string_view name = name_of(slots, item);
    if (name.empty() || name.front() == sep) return true;
    if ((item & kSubtreeMark) != 0 && name.back() == sep) return true;
  }
  if (list.size() < 2) return false;
  std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_plan_siblings(sep, name_of(slots, a), a, name_of(slots, b), b) < 0;
  });
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if ((list[i] & kSubtreeMark) == 0) continue;
    const std::string_view marked = name_of(slots, list[i]);
    const std::string_view next = name_of(slots, list[i + 1]);
    if ((list[i + 1] & kSubtreeMark) != 0 && next == marked) return true;
    if (next.size() > marked.size() && next.starts_with(marked) && next[marked.size()] == sep) return true;
  }
  return false;
}

// Depth-first walk of a plan from `root`'s list: plain items are emitted, marks descend.
template <typename Emit>
void walk_plan(const FullPathPlan& plan, std::uint32_t root, Emit emit) {
  struct Range {
    std::uint32_t at, end;
  };
  std::vector<Range> stack;
  stack.push_back({plan.offsets[root], plan.offsets[root + 1]});
  while (!stack.empty()) {
    Range& r = stack.back();
    if (r.at == r.end) {
      stack.pop_back();
      continue;
    }
    const std::uint32_t item = plan.items[r.at++];
    if ((item & kSubtreeMark) == 0) {
      emit(item);
    } else {
      const std::uint32_t s = item & kSlotMask;
      stack.push_back({plan.offsets[s], plan.offsets[s + 1]});
    }
  }
}

struct PathItem {
  std::string path;
  std::uint32_t slot;
};

// The root's entries with their built paths, sorted by (path, slot).
std::vector<PathItem> collect_sorted_subtree_paths(std::span<const DriveSlots> drives,
                                                   const std::optional<FullPathPlan>& plan,
                                                   const FullPathRoot& root) {
  const DriveSlots& slots = drives[root.drive];
  std::vector<std::uint32_t> picked;
  if (plan && !root.no_plan) {
    picked.push_back(root.slot);
    walk_plan(*plan, root.slot, [&](std::uint32_t s) { picked.push_back(s); });
  } else {
    for (std::size_t s = 1; s < slots.size(); ++s) {
      if (slots[s].is_live()) picked.push_back(static_cast<std::uint32_t>(s));
    }
  }
  std::vector<PathItem> out(picked.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, picked.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::vector<std::string_view> parts;
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        build_full_path(drives, root.drive, picked[i], parts, out[i].path);
                        out[i].slot = picked[i];
                      }
                    });
  std::erase_if(out, [](const PathItem& p) { return p.path.empty(); });
  tbb::parallel_sort(out.begin(), out.end(), [](const PathItem& a, const PathItem& b) {
    if (const int c = compare_bytes(a.path, b.path); c != 0) return c < 0;
    return a.slot < b.slot;
  });
  return out;
}

}  // namespace

int compare_plan_siblings(char sep, std::string_view a, std::uint32_t a_item, std::string_view b,
                          std::uint32_t b_item) {
  const bool am = (a_item & kSubtreeMark) != 0;
  const bool bm = (b_item & kSubtreeMark) != 0;
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) {
    if (am != bm) return am ? 1 : -1;
    const std::uint32_t as = a_item & kSlotMask;
    const std::uint32_t bs = b_item & kSlotMask;
    return as < bs ? -1 : as > bs ? 1 : 0;
  }
  // One name is a proper prefix of the other.
  const bool a_is_prefix = a.size() < b.size();
  const std::string_view q = a_is_prefix ? b : a;
  const bool p_marked = a_is_prefix ? am : bm;
  const bool q_marked = a_is_prefix ? bm : am;
  const std::size_t plen = a_is_prefix ? a.size() : b.size();
  bool p_first = true;
  if (p_marked) {
    const auto c = static_cast<unsigned char>(q[plen]);
    const auto s = static_cast<unsigned char>(sep);
    if (c < s) {
      p_first = false;
    } else if (c == s && q.size() == plen + 1 && !q_marked) {
      p_first = false;
    }
  }
  return (p_first == a_is_prefix) ? -1 : 1;
}

std::optional<FullPathPlan> plan_full_path_order(const DriveSlots& slots) {
  const std::size_t n = slots.size();
  if (n > 0x7FFFFFFFull) return std::nullopt;
  FullPathPlan plan;
  std::vector<std::uint32_t> counts(n + 1, 0);
  for (std::size_t j = 1; j < n; ++j) {
    if (slots[j].is_live() && slots[j].parent < n) ++counts[slots[j].parent];
    if (slots[j].is_live()) ++plan.live_count;
  }
  std::vector<std::uint8_t> has_children(n, 0);
  for (std::size_t j = 0; j < n; ++j) has_children[j] = counts[j] != 0;
  for (std::size_t j = 1; j < n; ++j) {
    const std::uint32_t p = slots[j].parent;
    if (slots[j].is_live() && p != 0 && p < n && has_children[j]) ++counts[p];
  }
  plan.offsets.resize(n + 1);
  std::uint32_t total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    plan.offsets[p] = total;
    total += counts[p];
  }
  plan.offsets[n] = total;
  plan.items.resize(total);
  // Fill each list from its end, highest slot first, so lists come out in rising slot order.
  std::vector<std::uint32_t> cursor(plan.offsets.begin() + 1, plan.offsets.end());
  for (std::size_t j = n; j-- > 1;) {
    const FileInfo& fi = slots[j];
    if (fi.is_free() || fi.parent >= n) continue;
    const std::uint32_t p = fi.parent;
    const auto s = static_cast<std::uint32_t>(j);
    if (p != 0 && has_children[j]) plan.items[--cursor[p]] = s | kSubtreeMark;
    plan.items[--cursor[p]] = s;
  }
  has_children = {};
  counts = {};

  // The separator: slot 0's name decides; else the top-level roots with children must agree.
  const std::span<const std::uint32_t> tops(plan.items.data() + plan.offsets[0],
                                            plan.offsets[1] - plan.offsets[0]);
  if (n > 0 && slots[0].is_live() && !name_arena::interned_name_bytes(slots[0].name).empty()) {
    plan.separator = separator_for(name_arena::interned_name_bytes(slots[0].name));
  } else {
    std::optional<char> agreed;
    for (std::uint32_t r : tops) {
      const std::string_view name = name_arena::interned_name_bytes(slots[r].name);
      if (name.empty() || plan.offsets[r] == plan.offsets[r + 1]) continue;
      const char sep = separator_for(name);
      if (agreed && *agreed != sep) return plan;  // not usable: every root is ordered by paths
      agreed = sep;
    }
    plan.separator = agreed.value_or('/');
  }

  std::vector<std::uint8_t> reported(n, 0);
  std::atomic<bool> any_reported{false};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, n, 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t p = r.begin(); p != r.end(); ++p) {
                        const std::uint32_t b = plan.offsets[p], e = plan.offsets[p + 1];
                        if (b == e) continue;
                        if (sort_plan_group(slots, plan.separator,
                                            std::span<std::uint32_t>(plan.items.data() + b, e - b))) {
                          reported[p] = 1;
                          any_reported.store(true, std::memory_order_relaxed);
                        }
                      }
                    });
  if (any_reported.load()) {
    for (std::uint32_t r : tops) {
      bool hit = reported[r] != 0;
      if (!hit) {
        // The folders of r's subtree are those reached through marks.
        std::vector<std::uint32_t> stack = {r};
        while (!stack.empty() && !hit) {
          const std::uint32_t f = stack.back();
          stack.pop_back();
          if (reported[f]) hit = true;
          for (std::uint32_t i = plan.offsets[f]; i < plan.offsets[f + 1]; ++i) {
            if ((plan.items[i] & kSubtreeMark) != 0) stack.push_back(plan.items[i] & kSlotMask);
          }
        }
      }
      if (hit) plan.fallback_roots.push_back(r);
    }
    std::sort(plan.fallback_roots.begin(), plan.fallback_roots.end());
  }
  plan.usable = true;
  return plan;
}

std::vector<ViewEntry> order_full_path_run(std::span<const DriveSlots> drives,
                                           std::span<const std::optional<FullPathPlan>> plans,
                                           std::span<const FullPathRoot> run) {
  std::vector<ViewEntry> out;
  if (run.empty()) return out;
  if (run.size() == 1 && !run[0].fallback && !run[0].no_plan && plans[run[0].drive] &&
      plans[run[0].drive]->usable) {
    const FullPathRoot& root = run[0];
    const FullPathPlan& plan = *plans[root.drive];
    if (plan.offsets[1] - plan.offsets[0] == 1) out.reserve(plan.live_count);
    out.push_back({root.drive, root.slot});
    walk_plan(plan, root.slot, [&](std::uint32_t s) { out.push_back({root.drive, s}); });
    return out;
  }
  // Every root of the run as a sorted list of built paths, merged by (path, drive, slot).
  std::vector<std::vector<PathItem>> lists(run.size());
  for (std::size_t i = 0; i < run.size(); ++i)
    lists[i] = collect_sorted_subtree_paths(drives, plans[run[i].drive], run[i]);
  struct Cursor {
    std::size_t list;
    std::size_t pos;
  };
  auto after = [&](const Cursor& a, const Cursor& b) {  // heap order: smallest head on top
    const PathItem& x = lists[a.list][a.pos];
    const PathItem& y = lists[b.list][b.pos];
    if (const int c = compare_bytes(x.path, y.path); c != 0) return c > 0;
    if (run[a.list].drive != run[b.list].drive) return run[a.list].drive > run[b.list].drive;
    return x.slot > y.slot;
  };
  std::priority_queue<Cursor, std::vector<Cursor>, decltype(after)> heap(after);
  std::size_t total = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    total += lists[i].size();
    if (!lists[i].empty()) heap.push({i, 0});
  }
  out.reserve(total);
  while (!heap.empty()) {
    Cursor c = heap.top();
    heap.pop();
    out.push_back({run[c.list].drive, lists[c.list][c.pos].slot});
    if (++c.pos < lists[c.list].size()) heap.push(c);
  }
  return out;
}

IndexView build_full_path_view(std::span<const DriveSlots> drives) {
  std::vector<std::optional<FullPathPlan>> plans(drives.size());
  tbb::parallel_for(std::size_t{0}, drives.size(),
                    [&](std::size_t d) { plans[d] = plan_full_path_order(drives[d]); });
  std::vector<FullPathRoot> roots;
  std::vector<std::string_view> parts;
  for (std::size_t d = 0; d < drives.size(); ++d) {
    const auto drive = static_cast<std::uint8_t>(d);
    if (drives[d].empty()) continue;
    if (!plans[d]) {
      roots.push_back({"", 0, false, true, true, drive});
      continue;
    }
    const FullPathPlan& plan = *plans[d];
    for (std::uint32_t i = plan.offsets[0]; i < plan.offsets[1]; ++i) {
      const std::uint32_t r = plan.items[i];
      FullPathRoot root;
      root.slot = r;
      root.drive = drive;
      build_full_path(drives, d, r, parts, root.path);
      const bool fallback =
          !plan.usable || std::binary_search(plan.fallback_roots.begin(), plan.fallback_roots.end(), r);
      if (root.path.empty()) {
        if (plan.offsets[r] == plan.offsets[r + 1]) continue;
        root.fallback = true;
        root.separator_needed = true;
      } else {
        root.separator_needed = root.path.back() != plan.separator;
        root.fallback = fallback;
      }
      roots.push_back(std::move(root));
    }
  }
  std::sort(roots.begin(), roots.end(), [](const FullPathRoot& a, const FullPathRoot& b) {
    if (const int c = compare_bytes(a.path, b.path); c != 0) return c < 0;
    if (a.drive != b.drive) return a.drive < b.drive;
    return a.slot < b.slot;
  });
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < roots.size();) {
    std::size_t j = i + 1;
    while (j < roots.size() && roots[j].path.starts_with(roots[i].path)) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  std::vector<std::vector<ViewEntry>> chunks(runs.size());
  tbb::parallel_for(std::size_t{0}, runs.size(), [&](std::size_t k) {
    chunks[k] = order_full_path_run(
        drives, plans,
        std::span<const FullPathRoot>(roots.data() + runs[k].first, runs[k].second - runs[k].first));
  });
  return IndexView::from_chunks(chunks);
}

}  // namespace vandrelle::ntfs_cache
