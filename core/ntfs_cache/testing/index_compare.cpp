/*
 * Compares a live index with a freshly built one and returns readable lines, none when nothing
 * differs. compare_index() checks the drive roots, runs compare_drive() for each drive both
 * indexes have, then checks every view of both. Within a drive, slots are paired by inode, because
 * the two indexes may number their slots differently; the pairs then drive the comparison of
 * records and paths. Further checks look at one index alone: parent chains, free list, folder
 * sizes. Parallel parts only read the indexes and write to collectors of their own, which are
 * absorbed in a fixed order.
 */
#include "core/ntfs_cache/testing/index_compare.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache::testing {
namespace {

// The order here is the order of the view lines in the output; compare_index() finds a kind by its
// position.
constexpr ViewKind kKinds[] = {ViewKind::kModified, ViewKind::kFullPath, ViewKind::kName, ViewKind::kSize,
                               ViewKind::kExt};

const char* kind_name(ViewKind k) {
  switch (k) {
    case ViewKind::kModified:
      return "modified";
    case ViewKind::kFullPath:
      return "full path";
    case ViewKind::kName:
      return "name";
    case ViewKind::kSize:
      return "size";
    case ViewKind::kExt:
      return "extension";
  }
  return "?";
}

// Collects difference lines. Formatting is skipped once the cap is reached, so a badly broken
// index costs no more to compare than a sound one. Checks that run in parallel each fill their
// own collector; absorbing them in a fixed order keeps the output the same on every run.
class Differences {
 public:
  explicit Differences(std::string prefix = {}) : prefix_(std::move(prefix)) {}
  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }
  const std::string& prefix() const { return prefix_; }
  void absorb(Differences&& other) {
    // Only the strings are moved out, so other.lines_ keeps its length and the subtraction after
    // the loop still yields the number of lines the other collector dropped. With 50 differences
    // and 30 lines kept there, the loop counts 30 and the last statement adds 20. The lines
    // already carry the prefix they were made with.
    for (std::string& line : other.lines_) {
      if (++total_ <= kMaxDifferenceLines) lines_.push_back(std::move(line));
    }
    total_ += other.total_ - other.lines_.size();
  }
  template <typename... Args>
  void add(fmt::format_string<Args...> f, Args&&... args) {
    // Differences past the cap are still counted, so finish() can state the full number.
    if (++total_ > kMaxDifferenceLines) return;
    lines_.push_back(prefix_ + fmt::format(f, std::forward<Args>(args)...));
  }
  std::size_t total() const { return total_; }
  // Moves the lines out, so the collector is spent afterwards. The closing summary comes on top of
  // the cap.
  std::vector<std::string> finish() && {
    if (total_ > lines_.size())
      lines_.push_back(
          fmt::format("... and {} more differences ({} in all)", total_ - lines_.size(), total_));
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
  std::size_t total_ = 0;
  std::string prefix_;
};

// Key texts with control bytes spelled out (extension keys of folders are "\x00").
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
    // be escaped as control bytes.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string list_text(const std::vector<std::string>& paths) {
  return "[" + fmt::format("{}", fmt::join(paths, ", ")) + "]";
}

std::string inode_text(std::uint64_t inode) {
  // registered_paths() uses 0 for a slot that carries no inode.
  return inode == 0 ? std::string("no inode") : "inode " + std::to_string(inode);
}

std::string slot_text(const CoreData& core, std::size_t drive, std::uint32_t slot) {
  // Messages are often about broken entries, so a slot without a full path is shown by its number.
  return entry_full_path(core.slots, drive, slot).value_or("slot " + std::to_string(slot));
}

// ---- checks of one index ---------------------------------------------------------------------

// Per slot of one drive: whether its parent chain ends at slot 0 through live folders only.
// Reports each defect once, at the entry whose parent is wrong.
std::vector<std::uint8_t> check_chains(const CoreData& core, std::size_t d, const char* label,
                                       Differences& out) {
  const DriveSlots& slots = core.slots[d];
  const auto n = static_cast<std::uint32_t>(slots.size());
  // kOnStack marks slots of the walk in progress, kOk and kBad are final verdicts. Free slots stay
  // kUnknown and end up as not ok.
  enum : std::uint8_t { kUnknown, kOnStack, kOk, kBad };
  std::vector<std::uint8_t> state(n, kUnknown);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (slots[s].is_free() || state[s] != kUnknown) continue;
    stack.clear();
    std::uint8_t result = kOk;
    for (std::uint32_t cur = s;;) {
      // Joining a chain that is already judged ends the walk, so each slot is pushed once and the
      // whole check stays linear. After 5 -> 3 -> 1 -> 0 is found sound, a walk from 7 with parent
      // 3 pushes only 7 and takes over kOk.
      if (state[cur] == kOk || state[cur] == kBad) {
        result = state[cur];
        break;
      }
      // Meeting a slot of the current walk again means that the parents form a cycle.
      if (state[cur] == kOnStack) {
        out.add("{}: the parent chain of slot {} loops at slot {}", label, s, cur);
        result = kBad;
        break;
      }
      state[cur] = kOnStack;
      stack.push_back(cur);
      const std::uint32_t p = slots[cur].parent;
      // Slot 0 ends every chain and is not tested for being a live folder.
      if (cur == 0 || p == 0) break;
      // The range test has to come first, as a parent beyond the vector cannot be looked up.
      if (p >= n || slots[p].is_free()) {
        out.add("{}: slot {} (name \"{}\") has the free slot {} as its parent", label, cur,
                name_arena::interned_name_bytes(slots[cur].name), p);
        result = kBad;
        break;
      }
      if (slots[p].is_dir == 0) {
        out.add("{}: slot {} (name \"{}\") has the non-folder slot {} as its parent", label, cur,
                name_arena::interned_name_bytes(slots[cur].name), p);
        result = kBad;
        break;
      }
      cur = p;
    }
    // Everything on the walk shares its verdict. Later walks that run into a bad slot inherit kBad
    // without another line, which is how a defect is reported only once.
    for (const std::uint32_t v : stack) state[v] = result;
  }
  std::vector<std::uint8_t> ok(n);
  for (std::uint32_t s = 0; s < n; ++s) ok[s] = state[s] == kOk ? 1 : 0;
  return ok;
}

// The inode map of one drive, checked against the records: (inode, slot) sorted by inode.
std::vector<std::pair<std::uint64_t, std::uint32_t>> check_inodes(const CoreData& core, std::size_t d,
                                                                  const char* label, Differences& out) {
  const DriveSlots& slots = core.slots[d];
  const InodeIndex& ii = core.inode_indexes[d];
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  for (std::uint32_t s = 0; s < slots.size(); ++s) {
    const auto inode = ii.inode_of(s);
    if (!inode) {
      // Slots below kRootSlot may lack an inode without a report.
      if (s >= kRootSlot && slots[s].is_live())
        out.add("{}: live slot {} ({}) has no inode", label, s, slot_text(core, d, s));
      continue;
    }
    if (slots[s].is_free()) out.add("{}: slot {} carries inode {} but its record is free", label, s, *inode);
    // An empty result also compares unequal to s, so an inode the map cannot find is reported here
    // as mapping back to nothing.
    if (const auto back = ii.slot_of(*inode); back != s) {
      out.add("{}: inode {} of slot {} maps back to {}", label, *inode, s,
              back ? std::to_string(*back) : std::string("nothing"));
    }
    pairs.emplace_back(*inode, s);
  }
  // The loop above sees only inodes reachable from a slot; comparing the counts also reveals a
  // live count that has drifted from them.
  if (pairs.size() != ii.live_count())
    out.add("{}: the inode map counts {} live entries, its slots carry {}", label, ii.live_count(),
            pairs.size());
  // Sorting puts equal inodes side by side for the duplicate test, and compare_drive() relies on
  // this order for its merge.
  std::sort(pairs.begin(), pairs.end());
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].first == pairs[i - 1].first)
      out.add("{}: inode {} is carried by slots {} and {}", label, pairs[i].first, pairs[i - 1].second,
              pairs[i].second);
  }
  return pairs;
}

void check_free_list(const CoreData& core, std::size_t d, const char* label, Differences& out) {
  if (d >= core.free_slots.size()) return;
  const DriveSlots& slots = core.slots[d];
  std::vector<std::uint8_t> listed(slots.size());
  for (const std::uint32_t s : core.free_slots[d]) {
    if (s >= slots.size()) continue;  // beyond the vector: free by definition
    if (slots[s].is_live())
      out.add("{}: slot {} ({}) is on the free list but live", label, s, slot_text(core, d, s));
    // The first sighting only sets the mark; a repeat finds it set and is reported.
    if (listed[s]++ != 0) out.add("{}: slot {} is on the free list twice", label, s);
  }
}

// Every live folder with a sound chain holds the total size of the live non-folders below it.
void check_folder_sizes(const CoreData& core, std::size_t d, const std::vector<std::uint8_t>& chain_ok,
                        const char* label, Differences& out) {
  const DriveSlots& slots = core.slots[d];
  const auto n = static_cast<std::uint32_t>(slots.size());
  // Depth along sound chains, then one pass from the deepest entries upward: O(n).
  constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  // For a chain 5 -> 3 -> 1 -> 0 the climb from 5 stacks 5 and 3 and stops at 1, whose parent is
  // 0. Slot 1 gets depth 0, then unstacking gives 3 depth 1 and 5 depth 2.
  std::vector<std::uint32_t> depth(n, kUnset);
  std::vector<std::uint32_t> stack;
  std::uint32_t max_depth = 0;
  for (std::uint32_t s = 1; s < n; ++s) {
    // Only sound chains are climbed: the loop below has no test for cycles or for parents out of
    // range.
    if (!chain_ok[s] || depth[s] != kUnset) continue;
    std::uint32_t cur = s;
    // Stops at a slot of known depth or at the top of the chain, so no slot is stacked twice over
    // the whole run.
    while (depth[cur] == kUnset && slots[cur].parent != 0) {
      stack.push_back(cur);
      cur = slots[cur].parent;
    }
    std::uint32_t base = depth[cur] == kUnset ? (depth[cur] = 0) : depth[cur];
    while (!stack.empty()) {
      depth[stack.back()] = ++base;
      stack.pop_back();
    }
    max_depth = std::max(max_depth, base);
  }
  std::vector<std::vector<std::uint32_t>> by_depth(max_depth + 1);
  for (std::uint32_t s = 1; s < n; ++s) {
    if (chain_ok[s] && depth[s] != kUnset) by_depth[depth[s]].push_back(s);
  }
  std::vector<std::uint64_t> total(n, 0);
  // The test reads the level before lowering it, so the body runs from max_depth down to 0 without
  // the unsigned counter wrapping below zero first.
  for (std::uint32_t level = max_depth + 1; level-- > 0;) {
    for (const std::uint32_t s : by_depth[level]) {
      const std::uint32_t p = slots[s].parent;
      // A folder passes on the sum computed here, not its recorded size, so one wrong folder does
      // not make its ancestors look wrong. Deepest first means that sum is complete by then: files
      // of 100 and 50 in b give b 150, and with a file of 7 beside b the parent gets 157.
      if (p != 0) total[p] += slots[s].is_dir ? total[s] : slots[s].size;
    }
  }
  for (std::uint32_t s = 1; s < n; ++s) {
    if (chain_ok[s] && slots[s].is_dir && slots[s].size != total[s]) {
      out.add("{}: folder {} has size {} but the files below it add up to {}", label, slot_text(core, d, s),
              slots[s].size, total[s]);
    }
  }
}

// ViewKey order: key, then drive, then slot.
int compare_keys(const ViewKey& a, const ViewKey& b) {
  // Only a.kind is looked at, so both keys must come from the same view.
  if (a.kind == ViewKind::kModified || a.kind == ViewKind::kSize) {
    if (a.number != b.number) return a.number < b.number ? -1 : 1;
  } else if (const int c = a.text.compare(b.text); c != 0) {
    return c < 0 ? -1 : 1;
  }
  // Drive and slot break ties, so two different entries never compare equal and the expected order
  // is strict.
  if (a.drive != b.drive) return a.drive < b.drive ? -1 : 1;
  if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
  return 0;
}

std::string key_text(const ViewKey& k) {
  const std::string key = k.kind == ViewKind::kModified || k.kind == ViewKind::kSize
                              ? std::to_string(k.number)
                              : "\"" + printable(k.text) + "\"";
  return fmt::format("{} (drive {} slot {})", key, k.drive, k.slot);
}

void check_view(const CoreData& core, ViewKind kind, const char* label, Differences& out) {
  const IndexView& view = core.view(kind);
  std::vector<std::vector<std::uint8_t>> seen(core.slots.size());
  // One counter per slot serves both the duplicate test and the search for missing entries at the
  // end.
  for (std::size_t d = 0; d < core.slots.size(); ++d) seen[d].assign(core.slots[d].size(), 0);
  std::optional<ViewKey> prev;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const ViewEntry e = view.at(i);
    // These bounds are checked before the slot is used as an index below. Skipped positions leave
    // prev alone, so the next good entry is compared with the last good one.
    if (e.drive >= core.slots.size() || e.slot >= core.slots[e.drive].size() || e.slot == 0) {
      out.add("{}: view {} position {} holds drive {} slot {}, which is no entry", label, kind_name(kind), i,
              e.drive, e.slot);
      continue;
    }
    // The key is worked out from the current records, so an entry whose record changed without its
    // position being updated shows up as out of order.
    auto key = view_key_of(core.slots, kind, e.drive, e.slot);
    if (!key) {
      out.add("{}: view {} position {} holds drive {} slot {}, which has no key (free or without a path)",
              label, kind_name(kind), i, e.drive, e.slot);
      continue;
    }
    if (seen[e.drive][e.slot]++ != 0)
      out.add("{}: view {} holds drive {} slot {} ({}) twice", label, kind_name(kind), e.drive, e.slot,
              slot_text(core, e.drive, e.slot));
    if (prev && compare_keys(*prev, *key) >= 0) {
      out.add("{}: view {} is out of order at position {}: {} then {}", label, kind_name(kind), i,
              key_text(*prev), key_text(*key));
    }
    // The key becomes the new reference even when it was out of order. Keys 1, 9, 3, 4 therefore
    // give one line, for 9 then 3, and not another for 4.
    prev = std::move(key);
  }
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    const DriveSlots& slots = core.slots[d];
    for (std::uint32_t s = 1; s < slots.size(); ++s) {
      if (seen[d][s] != 0 || slots[s].is_free()) continue;
      // A live slot without a key belongs in no view of this kind, so its absence is no
      // difference.
      if (view_key_of(core.slots, kind, static_cast<std::uint8_t>(d), s)) {
        out.add("{}: view {} is missing drive {} slot {} ({})", label, kind_name(kind), d, s,
                slot_text(core, d, s));
      }
    }
  }
}

// ---- live against fresh ------------------------------------------------------------------------

std::vector<std::string> sorted_paths(const CoreData& core, std::size_t d, std::uint32_t slot) {
  std::vector<std::string> p = core.unix_paths[d].slot_paths(core.slots[d], slot);
  // Callers compare whole lists with != and search them with binary_search(), and both need a
  // common order.
  std::sort(p.begin(), p.end());
  return p;
}

// Registered paths below the root with the inode each leads to (0 when the slot has none).
std::vector<std::pair<std::string, std::uint64_t>> registered_paths(const CoreData& core, std::size_t d,
                                                                    const char* label, Differences& out) {
  const UnixPaths& up = core.unix_paths[d];
  std::vector<std::pair<std::string, std::uint64_t>> out_paths;
  for (SubtreeSlot& s : up.subtree_slots(core.slots[d], up.root_path())) {
    out_paths.emplace_back(std::move(s.path), core.inode_indexes[d].inode_of(s.slot).value_or(0));
  }
  // Pairs sort by path first, which makes repeats neighbours and allows the merge in
  // compare_registered().
  std::sort(out_paths.begin(), out_paths.end());
  for (std::size_t i = 1; i < out_paths.size(); ++i) {
    if (out_paths[i].first == out_paths[i - 1].first)
      out.add("{}: path {} is registered twice", label, out_paths[i].first);
  }
  return out_paths;
}

void compare_registered(const CoreData& live, const CoreData& fresh, std::size_t d, Differences& out) {
  // Each of the two parallel tasks gets its own collector, as add() has no locking; both take over
  // the prefix so their lines name the drive.
  Differences live_out(out.prefix()), fresh_out(out.prefix());
  std::vector<std::pair<std::string, std::uint64_t>> lp, fp;
  tbb::parallel_invoke([&] { lp = registered_paths(live, d, "live", live_out); },
                       [&] { fp = registered_paths(fresh, d, "fresh", fresh_out); });
  out.absorb(std::move(live_out));
  out.absorb(std::move(fresh_out));
  std::size_t i = 0, j = 0;
  // Merges two sorted lists: the smaller path exists on one side only, equal paths have their
  // inodes compared. With live a, c and disk b, c, the lines say that a is not on disk and b is
  // not registered, then both move past c. A list that has run out counts as larger, so the rest
  // of the other is still reported.
  while (i < lp.size() || j < fp.size()) {
    if (j == fp.size() || (i < lp.size() && lp[i].first < fp[j].first)) {
      out.add("path {} is registered in the live index ({}) but not on disk", lp[i].first,
              inode_text(lp[i].second));
      ++i;
    } else if (i == lp.size() || fp[j].first < lp[i].first) {
      out.add("path {} ({}) is not registered in the live index", fp[j].first, inode_text(fp[j].second));
      ++j;
    } else {
      if (lp[i].second != fp[j].second) {
        out.add("path {} leads to {} in the live index, {} on disk", lp[i].first, inode_text(lp[i].second),
                inode_text(fp[j].second));
      }
      ++i;
      ++j;
    }
  }
}

// One inode with its slot in each index.
struct Pair {
  std::uint64_t inode;
  std::uint32_t live_slot;
  std::uint32_t fresh_slot;
};

void compare_records(const CoreData& live, const CoreData& fresh, std::size_t d, const Pair& m,
                     const std::vector<std::string>& fresh_paths, Differences& out) {
  const FileInfo& l = live.slots[d][m.live_slot];
  const FileInfo& f = fresh.slots[d][m.fresh_slot];
  // Names the entry by its first path on disk, which stays meaningful even if the live record is
  // broken.
  const std::string& shown = fresh_paths.empty() ? slot_text(fresh, d, m.fresh_slot) : fresh_paths.front();
  if (l.is_dir != f.is_dir)
    out.add("{} (inode {}): folder flag live {} fresh {}", shown, m.inode, l.is_dir, f.is_dir);
  if (l.executable != f.executable)
    out.add("{} (inode {}): executable live {} fresh {}", shown, m.inode, l.executable, f.executable);
  // Folders are left out: compare_drive() compares their sizes separately and only where that is
  // meaningful, and their modification times are not compared here.
  if (!l.is_dir && !f.is_dir) {
    if (l.size != f.size) out.add("{} (inode {}): size live {} fresh {}", shown, m.inode, l.size, f.size);
    if (l.modified != f.modified)
      out.add("{} (inode {}): modified live {} fresh {}", shown, m.inode, l.modified, f.modified);
  }
  const auto full = entry_full_path(live.slots, d, m.live_slot);
  if (!full) {
    out.add("{} (inode {}): the live entry (slot {}) has no full path", shown, m.inode, m.live_slot);
    return;
  }
  const std::string normal = path::normalize_path_owned(*full);
  // A file with several hard links may have any of them as its full path, so membership in the
  // list is enough. The search requires fresh_paths to be sorted, as sorted_paths() returns it.
  if (!std::binary_search(fresh_paths.begin(), fresh_paths.end(), normal)) {
    out.add("inode {}: live full path {} is not one of its paths on disk {}", m.inode, *full,
            list_text(fresh_paths));
    return;
  }
  const std::string_view name = name_arena::interned_name_bytes(l.name);
  // The name is normalized like the path before comparing, so a mere difference in form is not
  // reported. The root slot is exempt from this rule.
  if (m.live_slot != kRootSlot && path::normalize_path_owned(name) != normal.substr(normal.rfind('/') + 1)) {
    out.add("inode {}: live name \"{}\" is not the last component of {}", m.inode, name, normal);
  }
}

// Whether every per-drive list of an index has an element for drive `d`.
bool drive_complete(const CoreData& core, std::size_t d) {
  // The checks of a drive index these lists by d directly, so compare_drive() asks this first.
  return d < core.slots.size() && d < core.inode_indexes.size() && d < core.unix_paths.size() &&
         d < core.free_slots.size();
}

// Records and paths of one inode both indexes know. Returns whether it has several paths.
bool compare_inode(const CoreData& live, const CoreData& fresh, std::size_t d, const Pair& m,
                   Differences& out) {
  const auto fp = sorted_paths(fresh, d, m.fresh_slot);
  const auto lp = sorted_paths(live, d, m.live_slot);
  compare_records(live, fresh, d, m, fp, out);
  if (lp != fp) out.add("inode {}: live paths {} but on disk {}", m.inode, list_text(lp), list_text(fp));
  // Equal path lists do not prove that lookup works, so each path on disk is also resolved through
  // the live index and must arrive at the slot that carries the inode.
  for (const std::string& p : fp) {
    const auto r = live.unix_paths[d].resolve(live.slots[d], p);
    if (!r) {
      out.add("path {} (inode {}) does not resolve in the live index", p, m.inode);
    } else if (r->slot != m.live_slot) {
      out.add("path {} resolves in the live index to slot {}, not to slot {} of inode {}", p, r->slot,
              m.live_slot, m.inode);
    }
  }
  // Several paths in either index count, since either one can make the folder totals depend on the
  // choice of primary path.
  return fp.size() > 1 || lp.size() > 1;
}

void compare_drive(const CoreData& live, const CoreData& fresh, std::size_t d, Differences& out) {
  out.set_prefix(fmt::format("drive {}: ", d));
  for (const auto& [core, label] : {std::pair{&live, "live"}, std::pair{&fresh, "fresh"}}) {
    if (!drive_complete(*core, d)) {
      out.add("{}: the per-drive lists do not all hold this drive; not compared", label);
      return;
    }
  }
  // Both lists come back sorted by inode, which the merge below needs.
  const auto live_inodes = check_inodes(live, d, "live", out);
  const auto fresh_inodes = check_inodes(fresh, d, "fresh", out);

  // Inode sets, records and paths of the inodes both know.
  std::vector<Pair> matched;
  std::size_t i = 0, j = 0;
  while (i < live_inodes.size() || j < fresh_inodes.size()) {
    if (j == fresh_inodes.size() ||
        (i < live_inodes.size() && live_inodes[i].first < fresh_inodes[j].first)) {
      out.add("{} (inode {}, live slot {}) is in the live index but not on disk",
              slot_text(live, d, live_inodes[i].second), live_inodes[i].first, live_inodes[i].second);
      ++i;
    } else if (i == live_inodes.size() || fresh_inodes[j].first < live_inodes[i].first) {
      out.add("{} (inode {}) is missing from the live index", slot_text(fresh, d, fresh_inodes[j].second),
              fresh_inodes[j].first);
      ++j;
    } else {
      // Only inodes known to both sides go on to the record and path checks; one-sided inodes have
      // had their line.
      matched.push_back({live_inodes[i].first, live_inodes[i].second, fresh_inodes[j].second});
      ++i;
      ++j;
    }
  }
  // Building and resolving every path is most of the cost: fixed chunks run in parallel (the
  // indexes are only read) and their lines are taken in chunk order.
  constexpr std::size_t kChunk = 2048;
  // Rounds up: 5000 matches give (5000 + 2047) / 2048 = 3 chunks, the last covering 4096 to 4999.
  // No matches give no chunks. Every chunk collector starts with a copy of the drive prefix.
  std::vector<Differences> chunk_out((matched.size() + kChunk - 1) / kChunk, Differences(out.prefix()));
  // Chunks may set this at the same time, hence the atomic. It only ever turns true, so their
  // order does not matter.
  std::atomic<bool> several_paths = false;
  tbb::parallel_for(std::size_t{0}, chunk_out.size(), [&](std::size_t c) {
    const std::size_t end = std::min(matched.size(), (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      if (compare_inode(live, fresh, d, matched[k], chunk_out[c])) several_paths = true;
    }
  });
  for (Differences& c : chunk_out) out.absorb(std::move(c));
  const bool shared_paths = several_paths;
  compare_registered(live, fresh, d, out);

  // One-index checks, then folder sizes against fresh where they are comparable.
  const auto live_ok = check_chains(live, d, "live", out);
  const auto fresh_ok = check_chains(fresh, d, "fresh", out);
  check_free_list(live, d, "live", out);
  check_free_list(fresh, d, "fresh", out);
  check_folder_sizes(live, d, live_ok, "live", out);
  check_folder_sizes(fresh, d, fresh_ok, "fresh", out);
  if (shared_paths) return;  // with hard links, which folder counts a file depends on its primary path
  for (const Pair& m : matched) {
    const FileInfo& l = live.slots[d][m.live_slot];
    const FileInfo& f = fresh.slots[d][m.fresh_slot];
    if (l.is_dir && f.is_dir && l.size != f.size)
      out.add("folder {} (inode {}): size live {} fresh {}", slot_text(fresh, d, m.fresh_slot), m.inode,
              l.size, f.size);
  }
}

}  // namespace

std::vector<std::string> compare_index(const CoreData& live, const CoreData& fresh) {
  Differences out;
  if (live.drive_count() != fresh.drive_count())
    out.add("drive count: live {} fresh {}", live.drive_count(), fresh.drive_count());
  if (live.drive_roots != fresh.drive_roots) {
    // This pass finds roots that are missing or differ; the one after it finds those only the live
    // index has.
    for (const auto& [d, root] : fresh.drive_roots) {
      const auto it = live.drive_roots.find(d);
      if (it == live.drive_roots.end()) {
        out.add("drive {}: root {} is missing from the live index", d, root);
      } else if (it->second != root) {
        out.add("drive {}: root live {} fresh {}", d, it->second, root);
      }
    }
    for (const auto& [d, root] : live.drive_roots) {
      if (!fresh.drive_roots.contains(d)) out.add("drive {}: root {} is only in the live index", d, root);
    }
  }
  // Drives beyond the smaller count exist in one index only; the count line above already reports
  // them.
  const std::size_t drives = std::min(live.drive_count(), fresh.drive_count());
  for (std::size_t d = 0; d < drives; ++d) compare_drive(live, fresh, d, out);
  // Views span all drives, so their lines must not carry the prefix of the last drive compared.
  out.set_prefix("");
  // Ten independent view checks (five kinds, two indexes), absorbed in kind order.
  std::vector<Differences> view_out(2 * std::size(kKinds));
  tbb::parallel_for(std::size_t{0}, view_out.size(), [&](std::size_t i) {
    // Even positions check live and odd ones fresh: 0 and 1 are the modified view, 2 and 3 the
    // full path view, up to 9 for the extension view of fresh.
    check_view(i % 2 == 0 ? live : fresh, kKinds[i / 2], i % 2 == 0 ? "live" : "fresh", view_out[i]);
  });
  for (std::size_t i = 0; i < view_out.size(); ++i) {
    out.absorb(std::move(view_out[i]));
    const ViewKind k = kKinds[i / 2];
    // Waits for the odd position, so the size line follows the lines of both indexes for that
    // kind.
    if (i % 2 == 1 && live.view(k).size() != fresh.view(k).size()) {
      out.add("view {}: live has {} entries, fresh {}", kind_name(k), live.view(k).size(),
              fresh.view(k).size());
    }
  }
  return std::move(out).finish();
}

}  // namespace vandrelle::ntfs_cache::testing
