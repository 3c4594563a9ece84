/*
 * Resolves paths through two stores: a linear-probing hash set of slot numbers keyed by (parent
 * slot, name), and maps of full path text for links that the set cannot express. Lookups try the
 * text first, then walk the set component by component from the root or from a text-held folder.
 * The set stores no keys, so hashing, comparing, growing and deleting all reread parent and name
 * from the drive's records. A filed slot's record must therefore keep its parent and name until
 * the slot is taken out of the set, which is why removals and renames come before the record is
 * updated and refresh_entry files it again. Moving a folder rewrites just the text-held paths
 * below it, since filed entries refer to their parent by number.
 */
#include "core/ntfs_cache/unix_paths.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vandrelle::ntfs_cache {
namespace {

// Mixing in the parent slot gives equal names in different folders different hashes, so a common
// file name does not pile up in one probe run.
std::uint64_t child_hash(std::uint32_t parent, std::string_view name) {
  return name_arena::NameArena::name_hash(name) ^ (parent * 0x9E3779B97F4A7C15ull);
}

// The set top bit keeps a tag from ever being 0, the mark of an empty bucket: a hash of 0 gives
// 0x80 and a hash of all ones gives 0xFF.
std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

// The set is sized to its contents (one element per entry of the drive), not to a power of two;
// the hash picks a bucket by multiply-shift.
std::size_t home(std::uint64_t h, std::size_t cap) {
  // The 128-bit product keeps the result below cap for any hash: with h = 2^63 and cap = 1000 the
  // bucket is 500. A cap of 0 would give bucket 0 of an empty array, so callers check for that or
  // grow the set first.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * cap) >> 64);
}
std::size_t step(std::size_t i, std::size_t cap) { return i + 1 == cap ? 0 : i + 1; }

// The text before the last "/" ("/" when that is the first byte), or none.
std::optional<std::string_view> parent_text(std::string_view path) {
  // "/a/b" gives "/a", "/a" gives "/", and "a" gives none. The root "/" gives itself.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// "/a/b" gives "b". A path ending in "/" gives an empty name, which link refuses to file and the
// lookups never find.
std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/" and the name under the root "/", else parent "/" name.
std::string join_path(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  if (parent != "/") out.append(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

// True when `path` lies strictly below the folder `dir` (a prefix on a "/" boundary).
bool strictly_below(std::string_view path, std::string_view dir) {
  // The length test also makes the index below valid. The boundary test is what keeps "/ab" from
  // counting as below "/a".
  if (path.size() <= dir.size() || !path.starts_with(dir)) return false;
  return dir == "/" || path[dir.size()] == '/';
}

// The part of `path` below `dir` (strictly_below holds), without the separating "/".
std::string_view rest_below(std::string_view path, std::string_view dir) {
  // "/a/b/c" below "/a" drops 2 + 1 bytes and leaves "b/c"; below "/" just the one leading byte
  // goes.
  return path.substr(dir == "/" ? 1 : dir.size() + 1);
}

}  // namespace

// The root is an anchor of its own: it is held here and not filed in the child set, and a second
// call replaces the first root.
void UnixPaths::set_root(std::string root_path, std::uint32_t root_slot) {
  root_path_ = std::move(root_path);
  root_slot_ = root_slot;
  has_root_ = true;
}

std::optional<std::uint32_t> UnixPaths::find_child(const DriveSlots& slots, std::uint32_t parent,
                                                   std::string_view name) const {
  // A set that has never been filled has no buckets to probe. Refusing an empty name also makes
  // walk fail on "a//b" and on a trailing "/".
  if (children_.empty() || name.empty()) return std::nullopt;
  const std::size_t cap = children_.size();
  const std::uint64_t h = child_hash(parent, name);
  const std::uint8_t tag = tag_of(h);
  for (std::size_t i = home(h, cap);; i = step(i, cap)) {
    // An empty bucket ends the run, and one always exists because inserts keep the set at most
    // four fifths full. Deletion must leave no gap inside a run, or elements behind it would be
    // lost here.
    if (child_tags_[i] == 0) return std::nullopt;
    if (child_tags_[i] != tag) continue;
    const std::uint32_t s = children_[i];
    if (s < slots.size() && slots[s].parent == parent &&
        name_arena::interned_name_bytes(slots[s].name) == name)
      return s;
  }
}

// Inserts the slot under the key read from its own record, so parent and name must already be
// final. Growth comes first: the very first insert makes 1024 buckets, and the 820th (820 * 5 =
// 4100 > 4096) makes 1640.
void UnixPaths::file_child(const DriveSlots& slots, std::uint32_t slot) {
  // Half full after a rebuild, rebuilt again at four fifths.
  if ((child_count_ + 1) * 5 > children_.size() * 4)
    rebuild_children(slots, std::max<std::size_t>(1024, (child_count_ + 1) * 2));
  const FileInfo& fi = slots[slot];
  const std::string_view name = name_arena::interned_name_bytes(fi.name);
  const std::size_t cap = children_.size();
  const std::uint64_t h = child_hash(fi.parent, name);
  const std::uint8_t tag = tag_of(h);
  for (std::size_t i = home(h, cap);; i = step(i, cap)) {
    if (child_tags_[i] == 0) {
      children_[i] = slot;
      child_tags_[i] = tag;
      ++child_count_;
      return;
    }
    if (child_tags_[i] != tag) continue;
    // One slot per (parent, name): a newer link of the same name replaces the older.
    const std::uint32_t s = children_[i];
    if (slots[s].parent == fi.parent && name_arena::interned_name_bytes(slots[s].name) == name) {
      // The count stays as it is because the bucket is reused. The older slot is no longer in the
      // set, so filed() is false for it from now on.
      children_[i] = slot;
      return;
    }
  }
}

// Rehashes each element from its current record, so a filed slot whose parent or name had changed
// would land in the wrong run. The keys are already unique, so no comparison is needed, and
// child_count_ does not change. The cap must exceed the number of elements or the probe would not
// end.
void UnixPaths::rebuild_children(const DriveSlots& slots, std::size_t cap) {
  std::vector<std::uint32_t> old = std::move(children_);
  std::vector<std::uint8_t> old_tags = std::move(child_tags_);
  children_.assign(cap, kEmpty);
  child_tags_.assign(cap, 0);
  for (std::size_t k = 0; k < old.size(); ++k) {
    if (old_tags[k] == 0) continue;
    const std::uint32_t s = old[k];
    const std::uint64_t h = child_hash(slots[s].parent, name_arena::interned_name_bytes(slots[s].name));
    std::size_t i = home(h, cap);
    while (child_tags_[i] != 0) i = step(i, cap);
    children_[i] = s;
    child_tags_[i] = tag_of(h);
  }
}

void UnixPaths::reserve_children(const DriveSlots& slots, std::size_t more) {
  const std::size_t want = child_count_ + more;
  // The extra quarter plus 64 keeps the load under the limit in file_child: for 1000 children in
  // an empty set, cap is 1314, and 1000 * 5 = 5000 stays below 1314 * 4 = 5256.
  if (want * 5 >= children_.size() * 4) rebuild_children(slots, want * 5 / 4 + 64);
}

void UnixPaths::link(const DriveSlots& slots, std::string_view path, std::uint32_t slot,
                     std::optional<std::string_view> parent_path) {
  // A slot that is not live is ignored, so no link is recorded for it.
  if (!slot_is_live(slots, slot)) return;
  const auto parent = parent_text(path);
  const std::string_view name = last_name(path);
  // This compares texts only and does not check that the parent path leads to the slot's recorded
  // parent. The caller vouches for that by handing the path on, as refresh_entry does after
  // resolving it.
  if (parent && parent_path && *parent == *parent_path && !name.empty() &&
      name == name_arena::interned_name_bytes(slots[slot].name)) {
    file_child(slots, slot);
    return;
  }
  // The two maps mirror each other, path to slot and slot to path, and must change together:
  // resolve reads the first, primary_path the second.
  path_slots_[std::string(path)] = {slot, LinkKind::kPrimary};
  slot_paths_[slot] = std::string(path);
}

void UnixPaths::add_alias(const DriveSlots& slots, std::string_view path, std::uint32_t slot) {
  if (const auto r = resolve(slots, path); r && r->slot == slot) return;
  // If the path led to another slot until now, this entry takes it over, because resolve looks at
  // the text map first. That is why remove_alias_mapping checks the owner before it erases.
  path_slots_[std::string(path)] = {slot, LinkKind::kAlias};
  aliases_[slot].emplace_back(path);
}

// Follows `rest` one component at a time: "a/b" finds "a" under `from`, then "b" under that slot.
// Each round shortens `rest`, so it ends even if parent records form a loop. The result is always
// primary, since aliases are never filed in the set.
std::optional<Resolved> UnixPaths::walk(const DriveSlots& slots, std::uint32_t from,
                                        std::string_view rest) const {
  std::uint32_t cur = from;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    const auto child = find_child(slots, cur, comp);
    if (!child) return std::nullopt;
    if (slash == std::string_view::npos) return Resolved{*child, LinkKind::kPrimary};
    cur = *child;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<Resolved> UnixPaths::resolve(const DriveSlots& slots, std::string_view path) const {
  if (path.empty()) return std::nullopt;
  if (!path_slots_.empty()) {
    // An exact text match wins over the walk, so a text-held link hides a filed entry with the
    // same path.
    if (const auto it = path_slots_.find(path); it != path_slots_.end()) return it->second;
  }
  if (has_root_) {
    if (path == root_path_) return Resolved{root_slot_, LinkKind::kPrimary};
    if (path.starts_with(root_path_)) {
      std::string_view rest = path.substr(root_path_.size());
      // With the root "/mnt/d", "/mnt/d/x" leaves "/x" and passes, while "/mnt/d2" leaves "2" and
      // is rejected. The root "/" has already consumed the separator.
      const bool ok = root_path_ == "/" || rest.starts_with('/');
      if (ok) {
        if (root_path_ != "/") rest.remove_prefix(1);
        // A failed walk falls through rather than returning, because the path may lie below a
        // text-held folder that is not filed under its parent.
        if (auto r = walk(slots, root_slot_, rest)) return r;
      }
    }
  }
  // Below a text-held primary path: the longest such prefix decides.
  if (path_slots_.empty()) return std::nullopt;
  // Tries "/a/b" and then "/a" for "/a/b/c". Alias folders are skipped, so a path through an alias
  // resolves only if it is itself held as text. The first primary hit is final, even when the walk
  // below it fails.
  for (std::size_t pos = path.rfind('/'); pos != std::string_view::npos && pos > 0;
       pos = path.rfind('/', pos - 1)) {
    const auto it = path_slots_.find(path.substr(0, pos));
    if (it != path_slots_.end() && it->second.kind == LinkKind::kPrimary)
      return walk(slots, it->second.slot, path.substr(pos + 1));
  }
  return std::nullopt;
}

// Climbs from the slot through the recorded parents, collecting names until it meets a text-held
// path or the root, then appends the names in reverse.
std::optional<std::string> UnixPaths::primary_path(const DriveSlots& slots, std::uint32_t slot) const {
  std::vector<std::string_view> names;
  std::uint32_t cur = slot;
  std::string base;
  for (;;) {
    // The text-held path is tested before the root and the parent record, because such an entry's
    // recorded parent need not match its path.
    if (const auto it = slot_paths_.find(cur); it != slot_paths_.end()) {
      base = it->second;
      break;
    }
    if (has_root_ && cur == root_slot_) {
      base = root_path_;
      break;
    }
    // A parent chain longer than the drive has slots loops: no path rather than no end.
    if (!slot_is_live(slots, cur) || cur == 0 || names.size() >= slots.size()) return std::nullopt;
    names.push_back(name_arena::interned_name_bytes(slots[cur].name));
    cur = slots[cur].parent;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    // A base of "/" already ends in the separator, so "/" and "a" give "/a", not "//a".
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(*it);
  }
  return base;
}

std::vector<std::string> UnixPaths::slot_paths(const DriveSlots& slots, std::uint32_t slot) const {
  std::vector<std::string> out;
  if (auto p = primary_path(slots, slot)) out.push_back(std::move(*p));
  if (const auto it = aliases_.find(slot); it != aliases_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// Matches by slot number instead of by name; the name serves to find the run. It returns the
// largest size_t when the slot is not filed under that key, for instance after a newer slot of the
// same name replaced it.
std::size_t UnixPaths::find_position(const DriveSlots& slots, std::uint32_t parent, std::string_view name,
                                     std::uint32_t slot) const {
  if (children_.empty() || name.empty()) return static_cast<std::size_t>(-1);
  const std::size_t cap = children_.size();
  const std::uint64_t h = child_hash(parent, name);
  const std::uint8_t tag = tag_of(h);
  for (std::size_t i = home(h, cap);; i = step(i, cap)) {
    if (child_tags_[i] == 0) return static_cast<std::size_t>(-1);
    if (child_tags_[i] == tag && children_[i] == slot) return i;
  }
}

// Empties one bucket and closes the gap. It rereads the records of the later elements in the run,
// but not that of the removed slot. Positions found earlier are invalid afterwards.
void UnixPaths::erase_position(const DriveSlots& slots, std::size_t pos) {
  // Backward-shift deletion keeps linear probing free of deletion markers: every later element
  // of the run that may live at the hole (its home is not cyclically inside (hole, it]) moves up.
  const std::size_t cap = children_.size();
  std::size_t hole = pos;
  children_[hole] = kEmpty;
  child_tags_[hole] = 0;
  --child_count_;
  for (std::size_t j = step(hole, cap); child_tags_[j] != 0; j = step(j, cap)) {
    const std::uint32_t s = children_[j];
    const std::size_t h =
        home(child_hash(slots[s].parent, name_arena::interned_name_bytes(slots[s].name)), cap);
    // An element stays if its home lies after the hole, since a probe from there never crosses the
    // hole. The second form covers a run that wraps: with cap 10, hole 9 and j 0, home 0 stays
    // while home 9 moves back.
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    children_[hole] = s;
    child_tags_[hole] = child_tags_[j];
    children_[j] = kEmpty;
    child_tags_[j] = 0;
    hole = j;
  }
}

// One sequential pass over the records (far cheaper than visiting the set's buckets, which
// reads a random record per element). Candidates are the records naming each slot as their
// parent; callers keep only those actually filed there (see `filed`).
UnixPaths::ChildLists UnixPaths::child_lists(const DriveSlots& slots) const {
  ChildLists out;
  out.begin.assign(slots.size() + 1, 0);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].is_live() && slots[s].parent != s && slots[s].parent < slots.size())
      ++out.begin[slots[s].parent + 1];
  }
  for (std::size_t k = 1; k < out.begin.size(); ++k) out.begin[k] += out.begin[k - 1];
  out.kids.resize(out.begin.back());
  // A separate cursor per parent, so that begin keeps the start offsets that of() needs.
  std::vector<std::uint32_t> fill(out.begin.begin(), out.begin.end() - 1);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].is_live() && slots[s].parent != s && slots[s].parent < slots.size()) {
      out.kids[fill[slots[s].parent]++] = static_cast<std::uint32_t>(s);
    }
  }
  return out;
}

bool UnixPaths::filed(const DriveSlots& slots, std::uint32_t slot) const {
  const FileInfo& fi = slots[slot];
  return find_position(slots, fi.parent, name_arena::interned_name_bytes(fi.name), slot) !=
         static_cast<std::size_t>(-1);
}

void UnixPaths::refresh_entry(const DriveSlots& slots, std::string_view path, std::uint32_t slot) {
  // The root stays an anchor; without this return it would also be stored as text.
  if (has_root_ && root_slot_ == slot && root_path_ == path) return;
  if (!slot_is_live(slots, slot)) return;
  const auto parent = parent_text(path);
  std::optional<std::string_view> handed;
  if (parent) {
    const auto r = resolve(slots, *parent);
    // A parent reached through an alias does not count, because filing would make the entry appear
    // under the parent's primary path instead of `path`.
    if (r && r->kind == LinkKind::kPrimary && r->slot == slots[slot].parent) handed = parent;
  }
  link(slots, path, slot, handed);
}

// Looks for the link in the same three places it can be held: text, root, child set. Nothing
// happens if it is in none of them.
void UnixPaths::unlink_primary(const DriveSlots& slots, std::string_view path, std::uint32_t slot) {
  if (const auto it = slot_paths_.find(slot); it != slot_paths_.end()) {
    slot_paths_.erase(it);
    if (const auto p = path_slots_.find(path); p != path_slots_.end()) path_slots_.erase(p);
    return;
  }
  if (has_root_ && root_slot_ == slot && root_path_ == path) {
    has_root_ = false;
    root_path_.clear();
    return;
  }
  const auto parent = parent_text(path);
  if (!parent) return;
  // The key comes from the path and not from the slot's record, so the parent folder must still
  // resolve at this point.
  const auto p = resolve(slots, *parent);
  if (!p) return;
  const std::size_t pos = find_position(slots, p->slot, last_name(path), slot);
  if (pos != static_cast<std::size_t>(-1)) erase_position(slots, pos);
}

void UnixPaths::remove_alias_mapping(std::string_view path, std::uint32_t slot) {
  const auto it = path_slots_.find(path);
  // The mapping goes only while it still names this slot as an alias; the path may have passed to
  // another slot or become a primary one.
  if (it != path_slots_.end() && it->second == Resolved{slot, LinkKind::kAlias}) path_slots_.erase(it);
}

void UnixPaths::drop_alias(std::uint32_t slot, std::string_view path) {
  remove_alias_mapping(path, slot);
  const auto it = aliases_.find(slot);
  if (it == aliases_.end()) return;
  std::erase_if(it->second, [&](const std::string& k) { return k == path; });
  if (it->second.empty()) aliases_.erase(it);
}

LinkRemoval UnixPaths::remove_link(const DriveSlots& slots, std::string_view path, std::uint32_t slot,
                                   const std::unordered_set<std::string>& removing) {
  const auto r = resolve(slots, path);
  if (!r || r->slot != slot) return {};
  if (r->kind == LinkKind::kAlias) {
    // The primary path is untouched, so the default result, Kept, is right here too.
    drop_alias(slot, path);
    return {};
  }
  std::vector<std::string> aliases;
  if (const auto it = aliases_.find(slot); it != aliases_.end()) {
    aliases = std::move(it->second);
    aliases_.erase(it);
  }
  LinkRemoval out{LinkRemoval::Kind::kGone, {}};
  std::size_t passed = 0;
  // Uses up aliases from the oldest on. With aliases A, B, C and A in `removing`, A is dropped, B
  // is promoted and C stays an alias. B's alias mapping goes as well, since the caller files B
  // again as the primary path.
  while (passed < aliases.size()) {
    const std::string& key = aliases[passed++];
    remove_alias_mapping(key, slot);
    if (!removing.contains(key)) {
      out = {LinkRemoval::Kind::kPromoted, key};
      break;
    }
  }
  if (passed < aliases.size()) {
    aliases_[slot].assign(std::make_move_iterator(aliases.begin() + static_cast<std::ptrdiff_t>(passed)),
                          std::make_move_iterator(aliases.end()));
  }
  unlink_primary(slots, path, slot);
  return out;
}

// Rewrites the text-held links below the folder and returns the slots whose paths go through it.
// Filed entries need no change in the set and are just gathered by walking down from the folder
// and from each text-held primary entry.
std::vector<std::uint32_t> UnixPaths::rename_descendants(const DriveSlots& slots, std::string_view old_path,
                                                         std::string_view new_path, std::uint32_t slot,
                                                         bool walk_from_slot,
                                                         std::span<const std::uint32_t> below_hint) {
  std::vector<std::uint32_t> stack;
  // When the folder is renamed through an alias, its filed children keep their primary paths and
  // are not affected.
  if (walk_from_slot) stack.push_back(slot);
  std::vector<std::uint32_t> affected;
  // Collected first: the map changes below.
  std::vector<std::pair<std::string, Resolved>> below;
  for (const auto& [p, r] : path_slots_) {
    if (strictly_below(p, old_path)) below.emplace_back(p, r);
  }
  for (auto& [p, r] : below) {
    // Moving "/a" to "/b" turns "/a/x/y" into "/b/x/y".
    std::string moved = join_path(new_path, rest_below(p, old_path));
    path_slots_.erase(path_slots_.find(std::string_view(p)));
    path_slots_[moved] = r;
    if (r.kind == LinkKind::kPrimary) {
      slot_paths_[r.slot] = moved;
      stack.push_back(r.slot);
      affected.push_back(r.slot);
    } else if (const auto it = aliases_.find(r.slot); it != aliases_.end()) {
      // The alias list holds the same text as the map, and both must change, or a later removal
      // would look for the old key. Replacing in place also keeps the order that decides
      // promotion.
      if (const auto k = std::find(it->second.begin(), it->second.end(), p); k != it->second.end())
        *k = moved;
    }
  }
  if (!stack.empty() && child_count_ != 0) {
    // The children of each folder: from the entries the caller knows to lie below (a moved folder
    // of thousands costs that many steps), else from one pass over the whole drive.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> hinted;
    ChildLists all;
    if (!below_hint.empty()) {
      for (std::uint32_t w : below_hint) {
        if (w < slots.size() && slots[w].is_live() && slots[w].parent != w)
          hinted[slots[w].parent].push_back(w);
      }
      for (auto& [parent, list] : hinted) std::sort(list.begin(), list.end());
    } else {
      all = child_lists(slots);
    }
    const auto kids_of = [&](std::uint32_t c) -> std::span<const std::uint32_t> {
      if (below_hint.empty()) return all.of(c);
      const auto it = hinted.find(c);
      return it == hinted.end() ? std::span<const std::uint32_t>{}
                                : std::span<const std::uint32_t>(it->second);
    };
    while (!stack.empty()) {
      const std::uint32_t c = stack.back();
      stack.pop_back();
      for (std::uint32_t w : kids_of(c)) {
        // A candidate that names this parent but is not filed there is held as text or was
        // replaced; the text-held ones below the path are already on the stack.
        if (!filed(slots, w)) continue;
        affected.push_back(w);
        if (!kids_of(w).empty()) stack.push_back(w);
      }
    }
  }
  std::sort(affected.begin(), affected.end());
  return affected;
}

RenameResult UnixPaths::rename(const DriveSlots& slots, std::string_view old_path, std::string_view new_path,
                               bool is_dir, std::span<const std::uint32_t> below) {
  const auto r = resolve(slots, old_path);
  if (!r) return {};
  const std::uint32_t s = r->slot;
  const bool primary = r->kind == LinkKind::kPrimary;
  // Nothing moves, but a folder still reports the entries below it.
  if (old_path == new_path) {
    if (!is_dir) return {primary, {}};
    return {primary, rename_descendants(slots, old_path, old_path, s, primary, below)};
  }
  RenameResult out{primary, {}};
  if (is_dir) {
    // A folder cannot move below itself.
    if (strictly_below(new_path, old_path)) return {};
    // Comes before the folder's own link is removed, while the old path and its children are still
    // in place.
    out.affected = rename_descendants(slots, old_path, new_path, s, primary, below);
  }
  if (primary) {
    // The new path is about to become the primary one, so it must not stay in the alias list as
    // well.
    if (const auto n = resolve(slots, new_path); n && *n == Resolved{s, LinkKind::kAlias})
      drop_alias(s, new_path);
    // Must be read before unlink_primary, which clears the root.
    const bool was_root = has_root_ && root_slot_ == s;
    unlink_primary(slots, old_path, s);
    if (was_root) set_root(std::string(new_path), s);
    return out;
  }
  const std::string old_key(old_path);
  // The new path already leads to this slot, so the old alias is dropped instead of being recorded
  // twice.
  if (const auto n = resolve(slots, new_path); n && n->slot == s) {
    drop_alias(s, old_key);
    return out;
  }
  remove_alias_mapping(old_key, s);
  path_slots_[std::string(new_path)] = {s, LinkKind::kAlias};
  if (const auto it = aliases_.find(s); it != aliases_.end()) {
    if (const auto k = std::find(it->second.begin(), it->second.end(), old_key); k != it->second.end())
      *k = std::string(new_path);
  }
  return out;
}

// Only direct children need text paths. After unlinking "/a", "/a/b" is held as text and "/a/b/c"
// still resolves by walking from b's slot. Left in the set, the children would show up below
// whatever entry takes the slot next.
void UnixPaths::unlink(const DriveSlots& slots, std::uint32_t slot, std::string_view path) {
  // Its children are kept reachable as text: the slot may be reused by an unrelated entry.
  std::vector<std::uint32_t> kids;
  for (std::uint32_t s = 0; s < slots.size(); ++s) {
    if (s != slot && slots[s].is_live() && slots[s].parent == slot && filed(slots, s)) kids.push_back(s);
  }
  for (std::uint32_t c : kids) {
    const std::string_view name = name_arena::interned_name_bytes(slots[c].name);
    // Looked up afresh for each child, because the previous deletion may have shifted buckets.
    const std::size_t pos = find_position(slots, slot, name, c);
    if (pos != static_cast<std::size_t>(-1)) erase_position(slots, pos);
    std::string child_path = join_path(path, name);
    path_slots_[child_path] = {c, LinkKind::kPrimary};
    slot_paths_[c] = std::move(child_path);
  }
  // Another slot may hold this path by now, so the link is removed only if it still leads here.
  if (const auto r = resolve(slots, path); r && *r == Resolved{slot, LinkKind::kPrimary})
    unlink_primary(slots, path, slot);
  slot_paths_.erase(slot);
  if (const auto it = aliases_.find(slot); it != aliases_.end()) {
    for (const std::string& key : it->second) remove_alias_mapping(key, slot);
    aliases_.erase(it);
  }
}

// Starts from the path itself and all text-held links below it, then adds filed children level by
// level. Text-held children fail the filed test, so the walk does not list them a second time.
std::vector<SubtreeSlot> UnixPaths::subtree_slots(const DriveSlots& slots, std::string_view path) const {
  struct Item {
    std::string path;
    std::uint32_t slot;
    LinkKind kind;
  };
  std::vector<Item> stack;
  if (const auto r = resolve(slots, path)) stack.push_back({std::string(path), r->slot, r->kind});
  for (const auto& [p, r] : path_slots_) {
    if (strictly_below(p, path)) stack.push_back({p, r.slot, r.kind});
  }
  std::vector<SubtreeSlot> out;
  if (stack.empty()) return out;
  const ChildLists kids = child_lists(slots);
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    // An alias is listed but not expanded, so entries below a folder reached twice come out under
    // its primary path, plus any links of their own held as text.
    if (it.kind == LinkKind::kPrimary) {
      for (std::uint32_t c : kids.of(it.slot)) {
        if (!filed(slots, c)) continue;
        stack.push_back(
            {join_path(it.path, name_arena::interned_name_bytes(slots[c].name)), c, LinkKind::kPrimary});
      }
    }
    // Counted before the path is moved out on the next line; "/a/b" has depth 2.
    const auto depth = static_cast<std::uint32_t>(std::count(it.path.begin(), it.path.end(), '/'));
    out.push_back({std::move(it.path), it.slot, depth});
  }
  return out;
}

// An estimate: it uses reserved capacity rather than size, and adds fixed amounts per map element
// instead of measuring them.
std::size_t UnixPaths::memory_bytes() const {
  std::size_t text = 0;
  for (const auto& [k, v] : path_slots_) text += k.capacity() + 64;
  for (const auto& [k, v] : slot_paths_) text += v.capacity() + 48;
  for (const auto& [k, v] : aliases_) text += 48 + v.capacity() * sizeof(std::string);
  return children_.capacity() * 4 + child_tags_.capacity() + text + root_path_.capacity();
}

}  // namespace vandrelle::ntfs_cache
