/*
 * Turns matched (drive, slot) pairs into the sized tree of one reply and writes it as JSON.
 * Matches are split by drive, a forest per drive marks which slots count and sums their bytes
 * upward, and levels are then listed largest first until the node budget is used up. With a
 * parent, one drive is expanded from that folder; without one, the drives are expanded separately
 * and the joined tree is trimmed. Conversion to reply records comes last, so entries that were
 * paged away cost no path lookup.
 */
#include "core/com/search_space_map/space_map_tree.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::search_space_map {

namespace {

// Unsigned addition wraps, so a sum below `a` means overflow: UINT64_MAX - 1 plus 5 wraps to 3 and
// is answered as UINT64_MAX.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The slot breaks ties so that equal sizes have one fixed order. Paging needs that: a request with
// offset 500 must continue where the first 500 entries ended.
bool larger_first(const Candidate& a, const Candidate& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.slot < b.slot;
}

// Order of the nodes waiting to be expanded: bytes descending, drive ascending, drive nodes
// before slot nodes, slot ascending.
bool expand_before(const SpaceMapTreeNode* a, const SpaceMapTreeNode* b) {
  if (a->bytes != b->bytes) return a->bytes > b->bytes;
  if (a->drive != b->drive) return a->drive < b->drive;
  if (a->slot.has_value() != b->slot.has_value()) return !a->slot.has_value();
  return a->slot.value_or(0) < b->slot.value_or(0);
}

// The live test comes first and also refuses slots past the end, so slots[slot] is not read out of
// range.
bool is_folder(const ntfs_cache::DriveSlots& slots, std::uint32_t slot) {
  return ntfs_cache::slot_is_live(slots, slot) && slots[slot].is_dir == 1;
}

std::string name_of(const ntfs_cache::DriveSlots& slots, std::uint32_t slot) {
  if (slot >= slots.size()) return {};
  return std::string(name_arena::interned_name_bytes(slots[slot].name));
}

// Lists the counted entries directly below a folder, or at the drive's top, and hands them to
// page_space_map_children. `levels` is how many levels are still wanted, this one included.
SpaceMapExpansion list_space_map_children(const MatchForest& forest, const ntfs_cache::DriveSlots& slots,
                                          std::uint8_t drive, std::optional<std::uint32_t> folder,
                                          std::uint64_t offset, std::uint8_t levels, std::uint64_t budget) {
  std::vector<std::uint32_t> entries;
  auto push_children = [&](std::uint32_t f) {
    for (std::uint32_t c = forest.first_child[f]; c != kNoSlot; c = forest.next_sibling[c])
      entries.push_back(c);
  };
  if (folder) {
    push_children(*folder);
  } else if (forest.roots.size() == 1 && is_folder(slots, forest.roots[0])) {
    // A single root folder stands for the drive itself: show what is inside it.
    push_children(forest.roots[0]);
  } else {
    entries = forest.roots;
  }
  std::vector<Candidate> candidates;
  std::uint64_t zero = 0;
  bool has_folder = false;
  for (const std::uint32_t e : entries) {
    if (!forest.counted[e]) continue;
    // An entry of 0 bytes adds to a count and takes no node. It does not set has_folder either, so
    // empty folders do not narrow a level of files.
    if (forest.bytes[e] == 0) {
      ++zero;
      continue;
    }
    has_folder = has_folder || slots[e].is_dir == 1;
    candidates.push_back({e, forest.bytes[e]});
  }
  // A level of folders that will itself be opened is kept narrow so the budget reaches what lies
  // below: 40 folders with levels 2 give 32 and a remaining entry for 8, with levels 1 all 40.
  const std::uint64_t limit = has_folder && levels >= 2 ? kNarrowLevelLimit : kWideLevelLimit;
  return page_space_map_children(std::move(candidates), zero, offset, limit, budget, drive);
}

void walk_space_map_children(const ntfs_cache::CoreData& core, std::vector<SpaceMapTreeNode>& nodes,
                             std::vector<records::SpaceMapNode>& out);

// The node must come from a forest of the same index state, since its drive and slot are used as
// indexes unchecked. row.size is the size in the slot's own record, while bytes is the counted
// total below it; a drive has no record, so both hold the total.
records::SpaceMapNode convert_node(const ntfs_cache::CoreData& core, SpaceMapTreeNode& node) {
  records::SpaceMapNode out;
  records::SpaceMapParent p = space_map_parent_of(core, node.drive, node.slot);
  bool folder = true;
  if (node.slot) {
    const ntfs_cache::FileInfo& info = core.slots[node.drive][*node.slot];
    out.key = fmt::format("{}:{}", node.drive, *node.slot);
    out.row.name = std::string(name_arena::interned_name_bytes(info.name));
    out.row.size = info.size;
    out.row.modified = info.modified;
    folder = info.is_dir == 1;
  } else {
    out.key = fmt::format("{}:drive", node.drive);
    out.row.name = p.full_path;
    out.row.size = node.bytes;
    out.row.modified = 0;
  }
  out.row.folder = folder;
  out.row.server_name = p.server_name;
  out.row.full_path = p.full_path;
  out.row.is_local = node.drive < core.local_flags.size() && core.local_flags[node.drive] != 0;
  out.bytes = node.bytes;
  // The move empties p, so it has to follow the copies of server_name and full_path above. Files
  // get no parent because nothing can be opened below them.
  if (folder) out.parent = std::move(p);
  if (node.expansion) {
    out.children.emplace();
    walk_space_map_children(core, node.expansion->children, *out.children);
    out.zero_byte_count = node.expansion->zero_byte_count;
    out.remaining = node.expansion->remaining;
  }
  return out;
}

void walk_space_map_children(const ntfs_cache::CoreData& core, std::vector<SpaceMapTreeNode>& nodes,
                             std::vector<records::SpaceMapNode>& out) {
  out.reserve(nodes.size());
  for (SpaceMapTreeNode& node : nodes) out.push_back(convert_node(core, node));
}

// Every match of a drive that exists goes to that drive's list; content matches on live folders
// are skipped because a content hit names files only.
std::vector<std::vector<std::uint32_t>> bucket_matches(const ntfs_cache::CoreData& core,
                                                       std::span<const Match> matches, bool files_only,
                                                       std::uint64_t& skipped) {
  std::vector<std::vector<std::uint32_t>> per_drive(core.drive_count());
  for (const Match& m : matches) {
    if (m.drive >= core.drive_count()) {
      ++skipped;
      continue;
    }
    // Free slots and slots past the end pass this test and are counted by build_match_forest
    // instead, so a match is not added to `skipped` twice.
    if (files_only && is_folder(core.slots[m.drive], m.slot)) {
      ++skipped;
      continue;
    }
    per_drive[m.drive].push_back(m.slot);
  }
  return per_drive;
}

// The forest is built before the folder is checked, because whether a folder counts depends on the
// matches. Missing things answer 404 before the paths are compared for 409.
std::expected<SpaceMap, std::uint16_t> build_below_parent(const ntfs_cache::CoreData& core,
                                                          std::span<const Match> matches,
                                                          const SpaceMapOptions& options) {
  const records::SpaceMapParent& parent = *options.parent;
  if (parent.drive_index >= core.drive_count()) return std::unexpected(std::uint16_t{404});
  SpaceMap map;
  map.total = matches.size();
  map.parent = parent;
  const auto buckets = bucket_matches(core, matches, options.files_only, map.skipped);
  const std::uint8_t drive = parent.drive_index;
  const ntfs_cache::DriveSlots& slots = core.slots[drive];
  const MatchForest forest = build_match_forest(slots, buckets[drive]);
  map.skipped += forest.skipped;
  if (parent.file_id) {
    const std::uint32_t f = *parent.file_id;
    // is_folder bounds f before `counted` is indexed. A counted folder was reached from a root, so
    // the breadcrumb walk up from it ends even when other slots form a parent cycle.
    if (!is_folder(slots, f) || !forest.counted[f]) return std::unexpected(std::uint16_t{404});
  }
  // The parent is rebuilt from the index and compared with the one in the request. After a rename
  // the same slot has another path, and the request must not open a folder it did not name.
  if (space_map_parent_of(core, drive, parent.file_id) != parent) return std::unexpected(std::uint16_t{409});

  const records::SpaceMapParent drive_parent = space_map_parent_of(core, drive, std::nullopt);
  map.breadcrumbs.push_back({drive_parent.server_name + " \u00B7 " + drive_parent.full_path, drive_parent});
  if (parent.file_id) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t s = *parent.file_id; s != kNoSlot; s = forest.forest_parent[s]) chain.push_back(s);
    // With one root, the drive crumb already stands for it.
    if (forest.roots.size() == 1 && !chain.empty() && chain.back() == forest.roots[0]) chain.pop_back();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      map.breadcrumbs.push_back({name_of(slots, *it), space_map_parent_of(core, drive, *it)});
    }
  }
  SpaceMapExpansion top = expand_space_map_level(forest, slots, drive, parent.file_id, options.offset,
                                                 options.depth, kNodeBudget);
  map.total_bytes = top.total_bytes;
  map.zero_byte_count = top.zero_byte_count;
  map.remaining = top.remaining;
  walk_space_map_children(core, top.children, map.children);
  return map;
}

// Cuts the all-drives tree to the node budget, level by level, largest first: a node whose
// children do not fit keeps the largest that do and folds the rest into its remaining entry.
void trim_to_budget(SpaceMapExpansion& top) {
  struct Waiting {
    SpaceMapTreeNode* node;
    std::unique_ptr<SpaceMapExpansion> expansion;
  };
  std::vector<Waiting> level;
  for (SpaceMapTreeNode& n : top.children) {
    // Expansions are detached first, so count_space_map_nodes sees the accepted nodes and nothing
    // that still waits.
    if (n.expansion) level.push_back({&n, std::move(n.expansion)});
  }
  while (!level.empty()) {
    std::sort(level.begin(), level.end(),
              [](const Waiting& a, const Waiting& b) { return expand_before(a.node, b.node); });
    std::vector<Waiting> next;
    for (Waiting& w : level) {
      const std::uint64_t used = count_space_map_nodes(top);
      // Returning destroys the detached expansions, which leaves their nodes closed. Past this
      // line room is at least 1, so room - 1 cannot wrap.
      if (used > kNodeBudget - 1) return;  // the rest stay unexpanded
      const std::uint64_t room = kNodeBudget - used;
      SpaceMapExpansion& e = *w.expansion;
      const std::uint64_t r = e.children.size();
      const std::uint64_t p = e.remaining ? 1 : 0;
      // One node of the room goes to the remaining entry. With 490 nodes used, room is 11; an
      // expansion of 15 children whose remaining entry already counts 15 keeps 10, and the entry
      // grows to count 20 at offset 10, for 501 nodes in all.
      if (r + p > room) {
        const std::uint64_t keep = room - 1;
        if (!e.remaining) e.remaining = records::SpaceMapRemaining{};
        for (std::uint64_t i = keep; i < r; ++i) {
          e.remaining->count += 1;
          e.remaining->bytes = add_sat(e.remaining->bytes, e.children[i].bytes);
        }
        e.remaining->offset = e.applied_offset + keep;
        e.children.resize(keep);
        // Just the remaining entry would fit, so the node stays closed; a later node with a single
        // child can still use the place.
        if (keep == 0) continue;
      }
      // Runs after the resize, so no pointer refers to a dropped child. The children belong to a
      // heap-held expansion, so &c stays valid when the unique_ptr moves to its node below.
      for (SpaceMapTreeNode& c : e.children) {
        if (c.expansion) next.push_back({&c, std::move(c.expansion)});
      }
      w.node->expansion = std::move(w.expansion);
    }
    level = std::move(next);
  }
}

std::expected<SpaceMap, std::uint16_t> build_all_drives(const ntfs_cache::CoreData& core,
                                                        std::span<const Match> matches,
                                                        const SpaceMapOptions& options) {
  SpaceMap map;
  map.total = matches.size();
  const auto buckets = bucket_matches(core, matches, options.files_only, map.skipped);
  std::vector<SpaceMapTreeNode> drives;
  std::uint64_t zero_drives = 0;
  for (std::size_t d = 0; d < buckets.size(); ++d) {
    if (buckets[d].empty()) continue;
    const auto drive = static_cast<std::uint8_t>(d);
    const MatchForest forest = build_match_forest(core.slots[d], buckets[d]);
    map.skipped += forest.skipped;
    if (forest.total_bytes > 0) {
      SpaceMapTreeNode node;
      node.bytes = forest.total_bytes;
      node.drive = drive;
      // The drive node is one level itself, so its subtree gets depth - 1 levels.
      if (options.depth >= 2) {
        node.expansion = std::make_unique<SpaceMapExpansion>(
            expand_space_map_level(forest, core.slots[d], drive, std::nullopt, 0,
                                   static_cast<std::uint8_t>(options.depth - 1), kDriveNodeBudget));
      }
      drives.push_back(std::move(node));
    } else if (std::find(forest.counted.begin(), forest.counted.end(), 1) != forest.counted.end()) {
      // Reached when something counts but holds no bytes. A drive whose matches were all skipped
      // is not reported here.
      ++zero_drives;
    }
  }
  // The drive level is paged like any other, on drive order and without a budget.
  std::sort(drives.begin(), drives.end(), [](const SpaceMapTreeNode& a, const SpaceMapTreeNode& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.drive < b.drive;
  });
  const std::uint64_t n = drives.size();
  // Capping the offset keeps n - a from wrapping; an offset past the end gives an empty page, not
  // an error.
  const std::uint64_t a = std::min<std::uint64_t>(options.offset, n);
  const std::uint64_t limit = options.depth >= 2 ? kNarrowLevelLimit : kWideLevelLimit;
  const std::uint64_t shown = std::min(limit, n - a);
  SpaceMapExpansion top;
  top.applied_offset = a;
  for (std::uint64_t i = a; i < n; ++i) top.total_bytes = add_sat(top.total_bytes, drives[i].bytes);
  if (shown < n - a) {
    // With 40 drives, offset 0 and depth 2, 32 are shown and this entry gets count 8 and offset
    // 32, where the next page starts.
    records::SpaceMapRemaining rem{n - a - shown, 0, a + shown};
    for (std::uint64_t i = a + shown; i < n; ++i) rem.bytes = add_sat(rem.bytes, drives[i].bytes);
    top.remaining = rem;
  }
  top.zero_byte_count = a == 0 ? zero_drives : 0;
  for (std::uint64_t i = a; i < a + shown; ++i) top.children.push_back(std::move(drives[i]));
  trim_to_budget(top);
  map.total_bytes = top.total_bytes;
  map.zero_byte_count = top.zero_byte_count;
  map.remaining = top.remaining;
  walk_space_map_children(core, top.children, map.children);
  return map;
}

}  // namespace

// Works in three passes: link live slots to their parents, walk down from the roots spreading
// matches through folders, then add the bytes upward. The vectors span the whole slot table, so
// the cost follows the size of the drive even for a single match.
MatchForest build_match_forest(const ntfs_cache::DriveSlots& slots, std::span<const std::uint32_t> matched) {
  const std::size_t n = slots.size();
  MatchForest f;
  f.forest_parent.assign(n, kNoSlot);
  f.first_child.assign(n, kNoSlot);
  f.next_sibling.assign(n, kNoSlot);
  f.counted.assign(n, 0);
  f.bytes.assign(n, 0);
  std::vector<std::uint8_t> is_matched(n, 0);
  for (const std::uint32_t s : matched) {
    if (!ntfs_cache::slot_is_live(slots, s)) {
      ++f.skipped;
      continue;
    }
    is_matched[s] = 1;
  }
  // Slot 0 holds the root's parent path; it is the root of the forest when it is in use.
  const bool slot0_root = n > 0 && slots[0].is_live() && slots[0].is_dir == 1 && slots[0].parent == 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!slots[i].is_live()) continue;
    const std::uint32_t p = slots[i].parent;
    // Parent 0 means a child of slot 0 when slot 0 is the root folder, and a top-level entry
    // otherwise.
    if (p == 0 && (!slot0_root || i == 0)) {
      f.roots.push_back(i);
    } else if (p != i && is_folder(slots, p)) {
      // Slots whose parent is free, a file or the slot itself stay unlinked and the walk cannot
      // reach them. Inserting at the head reverses the order: children 4 and 9 of folder 2 give
      // first_child[2] = 9 and next_sibling[9] = 4.
      f.forest_parent[i] = p;
      f.next_sibling[i] = f.first_child[p];
      f.first_child[p] = i;
    }
  }
  // Depth first with an explicit stack: folders can nest deeper than any call stack allows.
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint32_t, bool>> stack;
  for (const std::uint32_t r : f.roots) stack.emplace_back(r, false);
  while (!stack.empty()) {
    auto [s, inherited] = stack.back();
    stack.pop_back();
    if (visited[s]) continue;  // a parent cycle cannot revisit a slot
    visited[s] = 1;
    order.push_back(s);
    const bool folder = slots[s].is_dir == 1;
    // A matched folder passes its match to everything below it; a matched file counts itself
    // alone.
    if (folder) inherited = inherited || is_matched[s];
    if (inherited || is_matched[s]) {
      f.counted[s] = 1;
      if (!folder) f.bytes[s] = slots[s].size;
    }
    for (std::uint32_t c = f.first_child[s]; c != kNoSlot; c = f.next_sibling[c])
      stack.emplace_back(c, inherited);
  }
  // `order` has a parent before its children, so going backwards completes a folder's sum before
  // it is added one level up. Files of 3000 and 1000 bytes beside a folder holding 500 give 4500.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t s = *it;
    const std::uint32_t p = f.forest_parent[s];
    if (p == kNoSlot) {
      f.total_bytes = add_sat(f.total_bytes, f.bytes[s]);
    } else {
      f.bytes[p] = add_sat(f.bytes[p], f.bytes[s]);
      // Folders above a match count too, so it can be reached from the top, but their bytes come
      // from counted files alone.
      f.counted[p] = f.counted[p] | f.counted[s];
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    // Catches live matches in a parent cycle or below a broken parent. Matches that were not live
    // have no flag and were counted earlier.
    if (is_matched[s] && !visited[s]) ++f.skipped;
  }
  return f;
}

SpaceMapExpansion page_space_map_children(std::vector<Candidate> candidates, std::uint64_t zero_count,
                                          std::uint64_t offset, std::uint64_t limit, std::uint64_t budget,
                                          std::uint8_t drive) {
  const std::uint64_t n = candidates.size();
  const std::uint64_t a = std::min(offset, n);
  const std::uint64_t rest = n - a;
  std::uint64_t shown = rest;
  // When the rest does not fit, the remaining entry takes one node: 600 entries with limit 500 and
  // budget 501 show 500 plus that entry, and 4 entries with budget 3 show 2. A budget of 1 folds
  // everything; 0 would wrap in budget - 1.
  if (rest > limit || rest > budget) shown = std::min({limit, budget - 1, rest});
  // Only the first a + shown positions of the order matter; the tail is summed, not sorted.
  const std::uint64_t sorted = a + shown;
  if (sorted < n) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                     candidates.end(), larger_first);
  }
  std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(sorted), larger_first);
  SpaceMapExpansion e;
  e.applied_offset = a;
  for (std::uint64_t i = a; i < n; ++i) e.total_bytes = add_sat(e.total_bytes, candidates[i].bytes);
  for (std::uint64_t i = a; i < sorted; ++i) {
    SpaceMapTreeNode node;
    node.slot = candidates[i].slot;
    node.bytes = candidates[i].bytes;
    node.drive = drive;
    e.children.push_back(std::move(node));
  }
  if (shown < rest) {
    records::SpaceMapRemaining rem{rest - shown, 0, sorted};
    for (std::uint64_t i = sorted; i < n; ++i) rem.bytes = add_sat(rem.bytes, candidates[i].bytes);
    e.remaining = rem;
  }
  e.zero_byte_count = a == 0 ? zero_count : 0;
  return e;
}

// Zero-byte entries and the top itself are not nodes, so they do not use up budget.
std::uint64_t count_space_map_nodes(const SpaceMapExpansion& expansion) {
  std::uint64_t count = expansion.remaining ? 1 : 0;
  for (const SpaceMapTreeNode& c : expansion.children) {
    count += 1;
    if (c.expansion) count += count_space_map_nodes(*c.expansion);
  }
  return count;
}

// Goes breadth first: one level is finished before the next is opened, and within a level the
// largest folders take the budget first, whichever parent they belong to.
SpaceMapExpansion expand_space_map_level(const MatchForest& forest, const ntfs_cache::DriveSlots& slots,
                                         std::uint8_t drive, std::optional<std::uint32_t> folder,
                                         std::uint64_t offset, std::uint8_t depth, std::uint64_t budget) {
  SpaceMapExpansion top = list_space_map_children(forest, slots, drive, folder, offset, depth, budget);
  std::vector<SpaceMapTreeNode*> level;
  for (SpaceMapTreeNode& c : top.children) level.push_back(&c);
  for (std::uint8_t l = 1; l < depth; ++l) {
    std::vector<SpaceMapTreeNode*> expandable;
    for (SpaceMapTreeNode* n : level) {
      if (!n->slot || is_folder(slots, *n->slot)) expandable.push_back(n);
    }
    std::sort(expandable.begin(), expandable.end(), expand_before);
    std::vector<SpaceMapTreeNode*> next;
    for (SpaceMapTreeNode* n : expandable) {
      // Recounted per folder, since the one before may have used budget. The next check keeps
      // budget - used at 1 or more, as paging requires. At 493 of 501 a folder of 20 files gets 8
      // nodes: 7 files and a remaining entry.
      const std::uint64_t used = count_space_map_nodes(top);
      if (used >= budget) return top;
      SpaceMapExpansion e = list_space_map_children(forest, slots, drive, n->slot, 0,
                                                    static_cast<std::uint8_t>(depth - l), budget - used);
      // Happens when one node is left for several entries. The page would be a lone remaining
      // entry, so the folder stays closed.
      if (e.children.empty()) continue;
      n->expansion = std::make_unique<SpaceMapExpansion>(std::move(e));
      for (SpaceMapTreeNode& c : n->expansion->children) next.push_back(&c);
    }
    level = std::move(next);
  }
  return top;
}

// Replies hand this object out and build_below_parent makes it again to compare, so a change to
// its text makes parents from earlier replies answer 409.
records::SpaceMapParent space_map_parent_of(const ntfs_cache::CoreData& core, std::uint8_t drive,
                                            std::optional<std::uint32_t> slot) {
  records::SpaceMapParent p;
  p.drive_index = drive;
  p.file_id = slot;
  if (drive < core.server_names.size()) p.server_name = core.server_names[drive];
  if (slot) {
    std::vector<std::string_view> parts;
    ntfs_cache::build_full_path(core.slots, drive, *slot, parts, p.full_path);
  } else if (drive < core.drive_count()) {
    // A mounted peer drive has no root of ours on record; its root entry names it.
    p.full_path = ntfs_cache::drive_root_text(core, drive);
  }
  return p;
}

std::expected<SpaceMap, std::uint16_t> build_space_map(const ntfs_cache::CoreData& core,
                                                       std::span<const Match> matches,
                                                       const SpaceMapOptions& options) {
  if (options.parent) return build_below_parent(core, matches, options);
  return build_all_drives(core, matches, options);
}

// The order of these calls is the key order of the reply, which the tests compare byte for byte.
// An absent parent or remaining entry is written as null.
std::string write_space_map_reply(const SpaceMap& map) {
  json::Writer w;
  w.begin_object();
  w.member("total", map.total);
  records::write_parent_field(w, map.parent);
  w.key("breadcrumbs");
  w.begin_array();
  for (const SpaceMapBreadcrumb& crumb : map.breadcrumbs) {
    w.begin_object();
    w.member("name", crumb.name);
    w.key("parent");
    records::write_space_map_parent(w, crumb.parent);
    w.end_object();
  }
  w.end_array();
  w.member("total_bytes", map.total_bytes);
  w.member("zero_byte_count", map.zero_byte_count);
  w.member("skipped_matches", map.skipped);
  w.key("children");
  records::serialize_space_map_node(w, map.children);
  records::write_remaining_field(w, map.remaining);
  w.end_object();
  return std::move(w).take();
}

}  // namespace vandrelle::com::search_space_map
