#include "core/search/matcher/distinct_scan.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/utf8.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/view_order.hpp"
#include "core/search/matcher/folder_paths.hpp"
#include "core/search/matcher/name_grams.hpp"

namespace vandrelle::search::matcher {
namespace {

using ntfs_cache::CoreData;
using ntfs_cache::DriveSlots;
using ntfs_cache::ViewEntry;
using Result = std::expected<std::vector<ViewEntry>, Error>;

// The mark of one slot. kNameHit: the slot is live and its name matches. The rest only in the
// per-component form: kResolved once the slot's chain was followed, then kPathHit when a name on
// it matches, kBroken when it does not resolve (its path is empty); kVisiting while the
// single-threaded walk is on the slot, so that a parent cycle is seen.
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
      : bits_(std::max(4, static_cast<int>(std::bit_width(expected * 2)))),
        table_(std::size_t{1} << bits_),
        expected_(expected) {}

  // No name matched: every search over the set finds nothing.
  bool empty() const { return expected_ == 0; }
  // How many names matched.
  std::size_t names() const { return expected_; }
  template <typename F>
  void for_each(const F& f) const {
    for (const std::uint8_t* r : table_)
      if (r != nullptr) f(r);
  }
  // The same on many threads at once (`f` must be safe so).
  template <typename F>
  void for_each_parallel(const F& f) const {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, table_.size(), 4096), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i)
        if (table_[i] != nullptr) f(table_[i]);
    });
  }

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
  std::size_t expected_;
};

// ASCII letters made small, every other byte kept: the folding the caseless one-word form
// compares under.
std::uint8_t fold_ascii(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// Whether a name with non-ASCII bytes could match an ASCII word caselessly where its bytes do
// not: only through a character whose case partner is an ASCII letter (KELVIN SIGN and LONG S
// fold onto k and s; the dotted and dotless I map onto i and I), or through bytes that are not
// UTF-8 at all, which the Unicode test is left to judge. Any other name gets the byte answer,
// which spares the Unicode test for nearly every non-ASCII name.
bool may_fold_onto_ascii(std::string_view name) {
  static constexpr std::string_view kPartners[] = {"\xE2\x84\xAA", "\xC5\xBF", "\xC4\xB0", "\xC4\xB1"};
  for (std::string_view p : kPartners)
    if (name.find(p) != std::string_view::npos) return true;
  return !base::is_valid_utf8(name);
}

// The one-word forms over a chunk at once: the word is looked for in the chunk's bytes (folded
// first when caseless), and an occurrence counts for the record whose name holds all of it (an
// occurrence across a record's edge counts for none). A caseless word may still match a name with
// non-ASCII bytes through Unicode case folding, so such names that the bytes did not match go to
// the full test (`other`).
template <typename OnHit, typename Other>
bool scan_chunk_for_word(const std::uint8_t* begin, const std::uint8_t* end, bool non_ascii,
                         std::string_view word, bool caseless, std::string& folded, const OnHit& on_hit,
                         const Other& other) {
  const std::size_t len = static_cast<std::size_t>(end - begin);
  const auto* text = reinterpret_cast<const char*>(begin);
  if (caseless) {
    folded.resize(len);
    for (std::size_t i = 0; i < len; ++i) folded[i] = static_cast<char>(fold_ascii(begin[i]));
    text = folded.data();
  }
  const std::uint8_t* record = begin;
  std::size_t from = 0;
  // Names after the last hit that need the full test: checked as the cursor passes them.
  auto pass = [&](const std::uint8_t* r, std::string_view name) {
    if (!(caseless && non_ascii) || base::is_ascii(name)) return true;
    return may_fold_onto_ascii(name) ? other(r, name) : true;
  };
  while (record < end) {
    const void* at = from < len ? memmem(text + from, len - from, word.data(), word.size()) : nullptr;
    const std::size_t off = at ? static_cast<std::size_t>(static_cast<const char*>(at) - text) : len;
    // Move to the record holding the occurrence, passing the names before it.
    for (;;) {
      const std::string_view name = name_arena::interned_name_bytes(name_arena::InternedName(record));
      const auto name_begin =
          static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(name.data()) - begin);
      const std::size_t name_end = name_begin + name.size();
      if (at && off < name_end) {
        if (off >= name_begin && off + word.size() <= name_end) {
          if (!on_hit(record)) return false;
          from = name_end;
          record = begin + name_end;
        } else {
          from = off + 1;  // the occurrence runs over the record's edge, or sits in its header
        }
        break;
      }
      if (!pass(record, name)) return false;
      record = begin + name_end;
      if (record >= end) return true;
    }
  }
  return true;
}

// How a caseless pass treats a name with non-ASCII bytes that may fold onto the word's letters:
// tested with the query (the word is the whole query), or kept (the word is only a necessary
// condition, and the composed path is tested later).
enum class Unjudged : std::uint8_t { kTest, kKeep };

// Tests the query's text condition once on every distinct name the prefilter lets through. With
// a word, a name that holds it matches (up to ASCII case when caseless); without one the name is
// tested whole.
std::expected<RecordSet, Error> match_names(const NameFilter& filter, std::string_view required,
                                            bool caseless, ScanBudget* budget,
                                            Unjudged unjudged = Unjudged::kTest) {
  NameGrams& grams = NameGrams::global();
  grams.catch_up();
  std::string word(required);
  if (caseless)
    for (char& c : word) c = static_cast<char>(fold_ascii(static_cast<std::uint8_t>(c)));
  const GramProbe probe{word, caseless};
  struct Local {
    std::optional<MatchScratch> scratch;
    std::vector<const std::uint8_t*> hits;
    std::string folded;
  };
  tbb::enumerable_thread_specific<Local> locals;
  Failure failure;
  grams.visit(probe, [&](const std::uint8_t* begin, const std::uint8_t* end, bool non_ascii) {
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
    auto full_test = [&](const std::uint8_t* record, std::string_view name) {
      if (unjudged == Unjudged::kKeep) {
        local.hits.push_back(record);
        return true;
      }
      auto m = filter.text_matches(*local.scratch, name);
      if (!m) {
        failure.set(m.error());
        return false;
      }
      if (*m) local.hits.push_back(record);
      return true;
    };
    if (!word.empty()) {
      return scan_chunk_for_word(
          begin, end, non_ascii, word, caseless, local.folded,
          [&](const std::uint8_t* record) {
            local.hits.push_back(record);
            return true;
          },
          full_test);
    }
    for (const std::uint8_t* p = begin; p < end; p += arena_record_bytes(p))
      if (!full_test(p, name_arena::interned_name_bytes(name_arena::InternedName(p)))) return false;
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

// The sets of names whose hits a pass over the chains carries down, each with its bit of a slot's
// mark: one set on kPathHit, or up to four (the words of one query) that share one pass.
class ChainWords {
 public:
  explicit ChainWords(const RecordSet& hits) : sets_{&hits}, bits_{kPathHit}, n_(1) {}
  // At most kMaxWords sets; those past it are left out.
  explicit ChainWords(std::span<const RecordSet> sets) {
    for (const RecordSet& set : sets) {
      if (n_ == kMaxWords) break;
      sets_[n_] = &set;
      bits_[n_] = kWordBits[n_];
      ++n_;
    }
  }
  static constexpr std::size_t kMaxWords = 4;
  // The bits of the sets that hold the name.
  std::uint8_t of(const std::uint8_t* record) const {
    std::uint8_t bits = 0;
    for (std::size_t i = 0; i < n_; ++i)
      if (sets_[i]->contains(record)) bits |= bits_[i];
    return bits;
  }
  std::uint8_t all() const {
    std::uint8_t bits = 0;
    for (std::size_t i = 0; i < n_; ++i) bits |= bits_[i];
    return bits;
  }
  // The state of a slot named by `info` below a parent in state `up`: the hits above stay, and the
  // slot's own name adds its own.
  std::uint8_t step(std::uint8_t up, const ntfs_cache::FileInfo& info) const {
    return up | of(info.name.record());
  }

 private:
  // The bits a slot's mark leaves free for words: kPathHit and the three above kVisiting.
  static constexpr std::uint8_t kWordBits[kMaxWords] = {kPathHit, 32, 64, 128};
  const RecordSet* sets_[kMaxWords] = {};
  std::uint8_t bits_[kMaxWords] = {};
  std::size_t n_ = 0;
};

// The state of a slot below a parent in state `up`: broken stays broken, else the chain's step.
// A chain (ChainWords, PathTermChain) carries a state down the names of a path: `step(up, info)`
// gives a slot's state from its parent's and its own record, `all()` the bits of that state.
template <typename Chain>
std::uint8_t below(std::uint8_t up, const DriveSlots& slots, const Chain& chain, std::uint32_t slot) {
  if (up == kBroken) return kBroken;
  return chain.step(up, slots[slot]);
}

// Past one path in this many, composing the marked paths one by one costs more than composing each
// folder's path once first.
constexpr std::size_t kMaxComposedShare = 8;

// Chain walks longer than this are left to the single-threaded walk, which sees parent cycles.
constexpr std::size_t kMaxParallelDepth = 64;

// Follows the chain above `slot` up to a slot already resolved (or the root), then marks every
// slot it passed: broken when the chain does not resolve, else a path hit when a name on it
// matched. Many threads may walk overlapping chains: each slot's state is a function of its
// chain alone, so concurrent writers store the same byte. False (nothing marked) when the chain
// is longer than kMaxParallelDepth.
template <typename Chain>
bool resolve_parallel(const DriveSlots& slots, std::uint8_t* marks, std::uint32_t slot,
                      std::uint8_t root_state, const Chain& hits) {
  std::uint32_t stack[kMaxParallelDepth];
  std::size_t depth = 0;
  std::uint8_t base = 0;
  for (std::uint32_t cur = slot;; cur = slots[cur].parent) {
    if (cur == 0) {
      base = root_state;
      break;
    }
    if (cur >= slots.size()) {
      base = kBroken;
      break;
    }
    // Only live slots are ever marked resolved: a parent's mark is read before its record, which
    // the slot that passes it seldom needs (it sits far from the slot in memory).
    const std::uint8_t m = std::atomic_ref<std::uint8_t>(marks[cur]).load(std::memory_order_relaxed);
    if (m & kResolved) {
      base = m & (hits.all() | kBroken);
      break;
    }
    if (slots[cur].is_free()) {
      base = kBroken;
      break;
    }
    if (depth == kMaxParallelDepth) return false;
    stack[depth++] = cur;
  }
  while (depth-- > 0) {
    base = below(base, slots, hits, stack[depth]);
    std::atomic_ref<std::uint8_t>(marks[stack[depth]]).store(kResolved | base, std::memory_order_relaxed);
  }
  return true;
}

// The same for the chains left over, one at a time, with a mark on the slots of the walk so that
// a parent cycle (only a broken vector has one) is seen: every slot on or below it has no path.
template <typename Chain>
void resolve_serial(const DriveSlots& slots, std::vector<std::uint8_t>& marks, std::uint32_t slot,
                    std::uint8_t root_state, const Chain& hits, std::vector<std::uint32_t>& stack) {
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
      base = m & (hits.all() | kBroken);
      break;
    }
    if (m & kVisiting) {
      base = kBroken;
      break;
    }
    marks[cur] = kVisiting;
    stack.push_back(cur);
  }
  for (std::size_t i = stack.size(); i-- > 0;) {
    base = base == kBroken ? kBroken : below(base, slots, hits, stack[i]);
    marks[stack[i]] = kResolved | base;
  }
}

// Marks every live slot of a drive with the hit of its full path: each slot walks up to the first
// resolved folder above it (usually its parent), in parallel; the rare deep or cyclic chains are
// walked afterwards one at a time.
template <typename Chain>
bool mark_paths(const DriveSlots& slots, std::vector<std::uint8_t>& marks, const Chain& hits,
                ScanBudget* budget) {
  if (slots.empty()) return true;
  // The root's parent path ends every chain; it counts when it is live and its name matched.
  const std::uint8_t root_state = slots[0].is_live() ? hits.step(0, slots[0]) : 0;
  marks[0] = slots[0].is_live() ? static_cast<std::uint8_t>(kResolved | root_state) : 0;
  const auto n = static_cast<std::uint32_t>(slots.size());
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> leftovers;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(1, n, kSlotGrain), [&](const auto& r) {
    if (budget && budget->spent()) return;
    for (std::uint32_t s = r.begin(); s != r.end(); ++s) {
      if (slots[s].is_free()) continue;
      if (!resolve_parallel(slots, marks.data(), s, root_state, hits)) leftovers.local().push_back(s);
    }
  });
  if (budget && budget->was_spent()) return false;
  std::vector<std::uint32_t> stack;
  for (const auto& list : leftovers)
    for (std::uint32_t s : list)
      if (!(marks[s] & kResolved)) resolve_serial(slots, marks, s, root_state, hits, stack);
  return true;
}

// One byte per slot of every allowed drive: the hit of its name, or in the per-component form the
// hit of its full path.
std::optional<std::vector<std::vector<std::uint8_t>>> mark_slots(const NameFilter& filter,
                                                                 const CoreData& core, const RecordSet& hits,
                                                                 bool per_component, ScanBudget* budget) {
  std::vector<std::vector<std::uint8_t>> marks(core.slots.size());
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    if (!filter.drive_allowed(static_cast<std::uint8_t>(d))) continue;
    const DriveSlots& slots = core.slots[d];
    std::vector<std::uint8_t>& m = marks[d];
    m.assign(slots.size(), 0);
    if (per_component) {
      if (!mark_paths(slots, m, ChainWords(hits), budget)) return std::nullopt;
      continue;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size(), kSlotGrain), [&](const auto& r) {
      if (budget && budget->spent()) return;
      for (std::size_t s = r.begin(); s != r.end(); ++s)
        if (slots[s].is_live() && hits.contains(slots[s].name.record())) m[s] = kNameHit;
    });
    if (budget && budget->was_spent()) return std::nullopt;
  }
  return marks;
}

using Marks = std::vector<std::vector<std::uint8_t>>;

// The per-component marks of several words in one pass over the chains: kPathHit where a name of
// every word (of the first ChainWords::kMaxWords) lies on the slot's chain, else 0.
std::optional<Marks> mark_paths_of_words(const NameFilter& filter, const CoreData& core,
                                         std::span<const RecordSet> names, ScanBudget* budget) {
  const ChainWords words(names);
  const std::uint8_t all = words.all();
  Marks marks(core.slots.size());
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    if (!filter.drive_allowed(static_cast<std::uint8_t>(d))) continue;
    const DriveSlots& slots = core.slots[d];
    std::vector<std::uint8_t>& m = marks[d];
    m.assign(slots.size(), 0);
    if (!mark_paths(slots, m, words, budget)) return std::nullopt;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m.size(), kSlotGrain), [&](const auto& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s)
        m[s] = (m[s] & kBroken) == 0 && (m[s] & all) == all ? kPathHit : 0;
    });
  }
  return marks;
}

// A bit per hashed name address: most records are told apart from the matched names by one bit.
class AddressFilter {
 public:
  explicit AddressFilter(std::size_t names)
      : bits_(std::max(16, static_cast<int>(std::bit_width(std::max<std::size_t>(names, 1) * 16)))),
        words_((std::size_t{1} << bits_) / 64) {}
  void add(const std::uint8_t* record) {
    const std::uint64_t h = hash(record);
    words_[h >> 6] |= std::uint64_t{1} << (h & 63);
  }
  bool may_hold(const std::uint8_t* record) const {
    const std::uint64_t h = hash(record);
    return (words_[h >> 6] >> (h & 63) & 1) != 0;
  }

 private:
  std::uint64_t hash(const std::uint8_t* record) const {
    return (reinterpret_cast<std::uintptr_t>(record) * 0x9E3779B97F4A7C15ull) >> (64 - bits_);
  }
  int bits_;
  std::vector<std::uint64_t> words_;
};

// The whole text condition of NameFilter::exact_path_terms carried down the chains, so that the
// marks are the answer and no path is composed. A path is its names joined by one separator (the
// first non-empty name picks it, a name's leading separators dropped at the seam), so a word
// without separator is in the path exactly when it is in one of its names, and a word followed by
// the separator exactly when a name ends with the word and a later name shows more than
// separators (or a name holds both, which the chain does not follow: make() declines).
class PathTermChain {
 public:
  // A word's names, and for a word followed by a separator the subset that ends with it.
  struct Term {
    const RecordSet* holds = nullptr;
    const RecordSet* ends = nullptr;
    // The set the chain reads (`ends` for a word with its separator, else `holds`) as one bit per
    // address: small enough to stay in cache, it spares most slots the set's own probe.
    const AddressFilter* quick = nullptr;
    char sep = 0;
    std::uint8_t hit = 0;   // the path holds the term
    std::uint8_t open = 0;  // a name ends with the word, and the path may go on past it
  };

  // None when the terms need more bits than a mark has.
  static std::optional<PathTermChain> make(std::vector<Term> terms) {
    PathTermChain chain;
    std::size_t next = 2;  // after kSeen and kBackslash
    for (Term& t : terms) {
      if (next + (t.sep ? 2 : 1) > std::size(kBits)) return std::nullopt;
      t.hit = kBits[next++];
      if (t.sep) t.open = kBits[next++];
      chain.all_ |= t.hit | t.open;
      chain.hits_ |= t.hit;
    }
    chain.terms_ = std::move(terms);
    return chain;
  }

  std::uint8_t all() const { return all_; }
  // The bits every term's hit sets: a slot matches when its mark holds them all.
  std::uint8_t hits() const { return hits_; }

  std::uint8_t step(std::uint8_t up, const ntfs_cache::FileInfo& info) const {
    const std::uint8_t* record = info.name.record();
    if (!(up & kSeen)) {
      // The first non-empty name: written whole, it picks the separator of the rest.
      const std::string_view name = name_arena::interned_name_bytes(info.name);
      if (name.empty()) return up;
      const char sep = ntfs_cache::separator_for(name);
      std::uint8_t state = kSeen | (sep == '\\' ? kBackslash : 0);
      for (const Term& t : terms_) {
        if (!t.quick->may_hold(record)) continue;
        if (!t.sep && t.holds->contains(record)) state |= t.hit;
        if (t.sep == sep && t.ends->contains(record)) state |= t.open;
      }
      return state;
    }
    const char sep = (up & kBackslash) ? '\\' : '/';
    std::uint8_t state = up;
    for (const Term& t : terms_) {
      if (!t.sep) {
        if (!(state & t.hit) && t.quick->may_hold(record) && t.holds->contains(record)) state |= t.hit;
        continue;
      }
      if (t.sep != sep) continue;
      // A name that is only separators adds nothing to the path, so no separator follows the word.
      // Its bytes are read only here: for nearly every slot the marks above decide.
      if ((up & t.open) && !(up & t.hit) &&
          name_arena::interned_name_bytes(info.name).find_first_not_of(sep) != std::string_view::npos)
        state |= t.hit;
      if (!(state & t.open) && t.quick->may_hold(record) && t.ends->contains(record)) state |= t.open;
    }
    return state;
  }

 private:
  PathTermChain() = default;
  // The bits a slot's mark leaves free: all but kResolved and kBroken (kVisiting is never stored
  // beside kResolved).
  static constexpr std::uint8_t kBits[] = {1, 4, 16, 32, 64, 128};
  static constexpr std::uint8_t kSeen = kBits[0];       // a non-empty name lies above or at the slot
  static constexpr std::uint8_t kBackslash = kBits[1];  // and it joins the path with "\\"
  std::vector<Term> terms_;
  std::uint8_t all_ = kSeen | kBackslash;
  std::uint8_t hits_ = 0;
};

// The answer of NameFilter::exact_path_terms as marks (kPathHit where the path holds every term),
// from the names of each term's word (`words`, `names`: the words looked for and their names).
// None when the route does not apply: a term's word was not looked for, the terms need too many
// bits, or a name holds a word and its separator together. Errors: kOverBudget.
std::optional<std::expected<Marks, Error>> mark_path_terms(const NameFilter& filter, const CoreData& core,
                                                           std::span<const std::string> words,
                                                           std::span<const RecordSet> names,
                                                           ScanBudget* budget) {
  const std::vector<NameFilter::PathTerm> terms = filter.exact_path_terms();
  if (terms.empty()) return std::nullopt;
  std::vector<PathTermChain::Term> chain_terms;
  std::vector<std::unique_ptr<RecordSet>> ends;
  std::vector<std::unique_ptr<AddressFilter>> quick;
  for (const NameFilter::PathTerm& term : terms) {
    const auto at = std::find(words.begin(), words.end(), term.word);
    if (at == words.end()) return std::nullopt;
    PathTermChain::Term t;
    t.holds = &names[static_cast<std::size_t>(at - words.begin())];
    t.sep = term.sep;
    const RecordSet* read = t.holds;
    if (term.sep) {
      const std::string joined = term.word + term.sep;
      tbb::enumerable_thread_specific<std::vector<const std::uint8_t*>> ending;
      std::atomic<bool> inside{false};
      t.holds->for_each_parallel([&](const std::uint8_t* r) {
        const std::string_view name = name_arena::interned_name_bytes(name_arena::InternedName(r));
        if (name.ends_with(term.word)) ending.local().push_back(r);
        if (name.find(joined) != std::string_view::npos) inside.store(true, std::memory_order_relaxed);
      });
      if (inside) return std::nullopt;
      std::size_t n = 0;
      for (const auto& e : ending) n += e.size();
      ends.push_back(std::make_unique<RecordSet>(n));
      for (const auto& e : ending)
        for (const std::uint8_t* r : e) ends.back()->insert_concurrent(r);
      t.ends = read = ends.back().get();
    }
    quick.push_back(std::make_unique<AddressFilter>(read->names()));
    read->for_each([&](const std::uint8_t* r) { quick.back()->add(r); });
    t.quick = quick.back().get();
    chain_terms.push_back(t);
  }
  auto chain = PathTermChain::make(std::move(chain_terms));
  if (!chain) return std::nullopt;
  const std::uint8_t want = chain->hits();
  Marks marks(core.slots.size());
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    if (!filter.drive_allowed(static_cast<std::uint8_t>(d))) continue;
    const DriveSlots& slots = core.slots[d];
    std::vector<std::uint8_t>& m = marks[d];
    m.assign(slots.size(), 0);
    if (!mark_paths(slots, m, *chain, budget))
      return std::unexpected(Error::over_budget(budget->limit().count()));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m.size(), kSlotGrain), [&](const auto& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s)
        m[s] = (m[s] & (kResolved | kBroken)) == kResolved && (m[s] & want) == want ? kPathHit : 0;
    });
  }
  return marks;
}

// The answer when no name matched: no entry and no path can (a word-less test tried every name),
// so neither the slots nor the view need reading; a fallback failure still has to be told.
Result nothing_found(const NameFilter& filter) {
  if (auto deferred = filter.deferred_error()) return std::unexpected(*deferred);
  return std::vector<ViewEntry>{};
}

// The view (or list) in its order, keeping the entries whose mark has `want`; the attribute and
// path-filter conditions, and with `text_on_path` the query on the full path, are tested here
// when the marks do not include them.
template <typename At>
Result walk_view(const NameFilter& filter, const CoreData& core, std::size_t count, const At& at,
                 ScanBudget* budget, const Marks* marks, std::uint8_t want, bool attributes, bool path_filter,
                 bool text_on_path = false) {
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t pieces = std::max<std::size_t>(1, std::min(count, workers * 4));
  std::vector<std::vector<ViewEntry>> found(pieces);
  Failure failure;
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t piece) {
    std::optional<MatchScratch> scratch;
    if (path_filter || text_on_path) {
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
      if (attributes || path_filter || text_on_path) {
        const ntfs_cache::FileInfo& info = core.slots[e.drive][e.slot];
        const EntryView view{e.drive, name_arena::interned_name_bytes(info.name), info.is_dir != 0, info.size,
                             info.modified};
        if (attributes && !filter.attributes_pass(view)) continue;
        if (path_filter || text_on_path) {
          ntfs_cache::build_full_path(core.slots, e.drive, e.slot, parts, scratch->path_buffer);
          if (path_filter && !filter.path_passes(*scratch, scratch->path_buffer)) continue;
          if (text_on_path) {
            auto hit = filter.text_matches(*scratch, scratch->path_buffer);
            if (!hit) return failure.set(hit.error());
            if (!*hit) continue;
          }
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

// --- Few hits: the entries found from the names instead of by a pass over every slot's chain ---
//
// A rare word matches a few names, and so a few entries and the entries below the few folders
// among them. Marking every slot by its chain and walking the whole view then costs far more than
// the answer: the entries with a matching name are found by one pass over the records' name
// addresses, the entries below a matching folder are one range of the full-path view (every path
// with the folder's path and a separator in front), and the few that remain are put in the view's
// order by its own comparison. Anything larger falls back to the marks.

// Past this many entries the marks and one walk of the view cost less than sorting the answer.
std::size_t few_hits_cap(const CoreData& core) {
  std::size_t slots = 0;
  for (const DriveSlots& d : core.slots) slots += d.size();
  return std::max<std::size_t>(4096, slots / 64);
}

// Folders past this many go to the marks: each costs four binary searches of the full-path view,
// a few dozen composed paths.
constexpr std::size_t kMaxFewHitFolders = 256;

// The chain above a slot reaches slot 0 through live slots without a loop (its path is not empty).
bool chain_resolves(const DriveSlots& slots, std::uint32_t slot) {
  for (std::size_t steps = 0; steps <= slots.size(); ++steps) {
    if (slot == 0) return true;
    if (slot >= slots.size() || slots[slot].is_free()) return false;
    slot = slots[slot].parent;
  }
  return false;
}

// The kind of a view of the index, or none for another list.
std::optional<ntfs_cache::ViewKind> kind_of_view(const CoreData& core, const ntfs_cache::IndexView& view) {
  for (int k = 0; k < ntfs_cache::kViewKinds; ++k)
    if (&core.views[k] == &view) return static_cast<ntfs_cache::ViewKind>(k);
  return std::nullopt;
}

// The entries in the view's order: key, then drive, then slot, each key the one the view holds the
// entry under. What the view leaves out (the full-path view: the entries without a path) is
// dropped.
void sort_in_view_order(const CoreData& core, ntfs_cache::ViewKind kind, std::vector<ViewEntry>& entries) {
  std::vector<std::optional<ntfs_cache::ViewKey>> keys(entries.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 256), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      keys[i] = ntfs_cache::view_key_of(core.slots, kind, entries[i].drive, entries[i].slot);
  });
  std::vector<ntfs_cache::ViewKey> keyed;
  keyed.reserve(keys.size());
  for (auto& k : keys)
    if (k) keyed.push_back(std::move(*k));
  const bool by_number = kind == ntfs_cache::ViewKind::kModified || kind == ntfs_cache::ViewKind::kSize;
  std::sort(keyed.begin(), keyed.end(), [&](const ntfs_cache::ViewKey& a, const ntfs_cache::ViewKey& b) {
    if (by_number) {
      if (a.number != b.number) return a.number < b.number;
    } else if (const int c = a.text.compare(b.text); c != 0) {
      return c < 0;
    }
    if (a.drive != b.drive) return a.drive < b.drive;
    return a.slot < b.slot;
  });
  entries.resize(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = {keyed[i].drive, keyed[i].slot};
}

// The entries below a folder by the full-path view: those whose path is the folder's path (a name
// of separators only adds nothing) or begins with it and a separator. Each one holds the folder's
// name in its path, whatever its drive. Two position ranges of the view, empty for a folder
// without a path.
struct RangesBelow {
  std::size_t same = 0, above_same = 0, below = 0, above_below = 0;
  std::size_t size() const { return (above_same - same) + (above_below - below); }
};

RangesBelow ranges_below(const CoreData& core, ViewEntry folder) {
  const ntfs_cache::IndexView& view = core.view(ntfs_cache::ViewKind::kFullPath);
  auto path = ntfs_cache::entry_full_path(core.slots, folder.drive, folder.slot);
  if (!path) return {};
  const char sep = ntfs_cache::path_separator(core.slots, folder.drive, folder.slot);
  const auto first_at_least = [&](std::string text, std::size_t from) {
    return ntfs_cache::view_search(
        core.slots, view, ntfs_cache::ViewKey{ntfs_cache::ViewKind::kFullPath, 0, std::move(text), 0, 0},
        from);
  };
  std::string prefix = *path;
  if (prefix.back() != sep) prefix.push_back(sep);
  // [the path itself, just above it) and [the path and a separator, just above that prefix).
  const std::size_t same = first_at_least(*path, 0);
  const std::size_t above_same = first_at_least(*path + '\0', same);
  const std::size_t below = first_at_least(prefix, above_same);
  std::string past = prefix;
  past.back() = static_cast<char>(sep + 1);
  const std::size_t above_below = first_at_least(std::move(past), below);
  return {same, above_same, below, above_below};
}

// Names up to this many are found in the name view, two binary searches each, instead of by a pass
// over every slot's record: a few dozen scattered reads per name against 32 bytes of every slot.
std::size_t names_looked_up_in_view(const CoreData& core) {
  std::size_t slots = 0;
  for (const DriveSlots& d : core.slots) slots += d.size();
  return slots / 1024;
}

// The live entries of the allowed drives whose own name is one of `hits`, from the name view (every
// live slot from 1 on, ordered by its name's bytes): the entries from the first one not before the
// name up to the first with other bytes. None when the budget ran out.
std::optional<std::vector<ViewEntry>> own_entries_by_name_view(const NameFilter& filter, const CoreData& core,
                                                               const RecordSet& hits, ScanBudget* budget) {
  const ntfs_cache::IndexView& view = core.view(ntfs_cache::ViewKind::kName);
  std::vector<const std::uint8_t*> records;
  records.reserve(hits.names());
  hits.for_each([&](const std::uint8_t* r) { records.push_back(r); });
  tbb::enumerable_thread_specific<std::vector<ViewEntry>> local;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, records.size(), 16), [&](const auto& r) {
    if (budget && budget->spent()) return;
    std::vector<ViewEntry>& mine = local.local();
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::uint8_t* record = records[i];
      const std::string_view name = name_arena::interned_name_bytes(name_arena::InternedName(record));
      const ntfs_cache::ViewKey probe{ntfs_cache::ViewKind::kName, 0, std::string(name), 0, 0};
      for (std::size_t at = ntfs_cache::view_search(core.slots, view, probe); at < view.size(); ++at) {
        const ViewEntry e = view.at(at);
        if (e.drive >= core.slots.size() || e.slot >= core.slots[e.drive].size()) break;
        const ntfs_cache::FileInfo& info = core.slots[e.drive][e.slot];
        if (info.is_free() || name_arena::interned_name_bytes(info.name) != name) break;
        if (info.name.record() == record && filter.drive_allowed(e.drive)) mine.push_back(e);
      }
    }
  });
  if (budget && budget->was_spent()) return std::nullopt;
  std::vector<ViewEntry> out;
  for (const auto& l : local) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The live entries whose own name is one of `hits`; in the per-component form only those whose
// chain resolves, with every entry below each such folder by the full-path view, in drive and slot
// order without repeats. None when they would not be few (the caller marks instead).
std::optional<Result> few_hit_entries(const NameFilter& filter, const CoreData& core, const RecordSet& hits,
                                      bool per_component, ScanBudget* budget) {
  const std::size_t cap = few_hits_cap(core);
  if (hits.names() > cap) return std::nullopt;
  // The root's parent path is one name that every path of the drive holds.
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    const DriveSlots& slots = core.slots[d];
    if (per_component && filter.drive_allowed(static_cast<std::uint8_t>(d)) && !slots.empty() &&
        slots[0].is_live() && hits.contains(slots[0].name.record()))
      return std::nullopt;
  }
  // The entries whose own name matched: for few names, each name's range of the name view.
  std::vector<ViewEntry> own;
  const bool from_view = hits.names() <= names_looked_up_in_view(core);
  if (from_view) {
    auto listed = own_entries_by_name_view(filter, core, hits, budget);
    if (!listed) return std::unexpected(Error::over_budget(budget->limit().count()));
    if (listed->size() > cap) return std::nullopt;
    own = std::move(*listed);
  }
  // Else by one pass over every slot's name, drive by drive.
  AddressFilter quick(from_view ? 0 : hits.names());
  if (!from_view) hits.for_each([&](const std::uint8_t* r) { quick.add(r); });
  std::atomic<std::size_t> found{0};
  std::atomic<bool> too_many{false};
  for (std::size_t d = 0; d < core.slots.size() && !from_view; ++d) {
    const auto drive = static_cast<std::uint8_t>(d);
    if (!filter.drive_allowed(drive)) continue;
    const DriveSlots& slots = core.slots[d];
    tbb::enumerable_thread_specific<std::vector<ViewEntry>> local;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(1, std::max<std::size_t>(slots.size(), 1), kSlotGrain),
                      [&](const auto& r) {
                        if (too_many.load(std::memory_order_relaxed) || (budget && budget->spent())) return;
                        std::vector<ViewEntry>& mine = local.local();
                        for (std::size_t s = r.begin(); s != r.end(); ++s) {
                          const std::uint8_t* rec = slots[s].name.record();
                          if (!quick.may_hold(rec) || slots[s].is_free() || !hits.contains(rec)) continue;
                          mine.push_back({drive, static_cast<std::uint32_t>(s)});
                          if (found.fetch_add(1, std::memory_order_relaxed) >= cap) too_many = true;
                        }
                      });
    if (too_many) return std::nullopt;
    if (budget && budget->was_spent()) return std::unexpected(Error::over_budget(budget->limit().count()));
    for (const auto& l : local) own.insert(own.end(), l.begin(), l.end());
  }
  if (!per_component) return Result(std::move(own));
  // A name that matched counts only for an entry whose path is not empty; a folder brings
  // everything below it. Too many folders are told before any range is looked up: each lookup
  // composes paths for its binary searches, and a word in hundreds of folder names would spend
  // that on an answer the marks give anyway.
  std::vector<ViewEntry> resolved;
  std::size_t folders = 0;
  for (const ViewEntry e : own) {
    const DriveSlots& slots = core.slots[e.drive];
    if (!chain_resolves(slots, e.slot)) continue;
    resolved.push_back(e);
    if (slots[e.slot].is_dir != 0 && ++folders > kMaxFewHitFolders) return std::nullopt;
  }
  // The folders' ranges on many threads: each costs binary searches over composed paths.
  std::vector<RangesBelow> ranges(resolved.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, resolved.size(), 1), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      if (core.slots[resolved[i].drive][resolved[i].slot].is_dir != 0)
        ranges[i] = ranges_below(core, resolved[i]);
  });
  std::size_t total = resolved.size();
  for (const RangesBelow& r : ranges) total += r.size();
  if (total > cap) return std::nullopt;
  const ntfs_cache::IndexView& path_view = core.view(ntfs_cache::ViewKind::kFullPath);
  std::vector<ViewEntry> all;
  all.reserve(total);
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    all.push_back(resolved[i]);
    for (std::size_t at = ranges[i].same; at < ranges[i].above_same; ++at) all.push_back(path_view.at(at));
    for (std::size_t at = ranges[i].below; at < ranges[i].above_below; ++at) all.push_back(path_view.at(at));
  }
  std::sort(all.begin(), all.end(), [](ViewEntry a, ViewEntry b) {
    return a.drive != b.drive ? a.drive < b.drive : a.slot < b.slot;
  });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return Result(std::move(all));
}

// The entries that pass what the names did not answer: the drive, the attributes, the path filter
// and, with `text_on_path`, the query on the composed path. Tested in parallel; the order is kept.
Result keep_passing(const NameFilter& filter, const CoreData& core, std::vector<ViewEntry> all,
                    bool text_on_path) {
  const bool attributes = filter.has_attribute_conditions(), path_filter = filter.has_path_filter();
  std::vector<std::uint8_t> keep(all.size(), 0);
  struct Local {
    std::optional<MatchScratch> scratch;
    std::vector<std::string_view> parts;
  };
  tbb::enumerable_thread_specific<Local> locals;
  Failure failure;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, all.size(), 256), [&](const auto& r) {
    if (failure.failed.load(std::memory_order_relaxed)) return;
    Local& local = locals.local();
    if ((path_filter || text_on_path) && !local.scratch) {
      auto scratch = filter.make_scratch();
      if (!scratch) return failure.set(scratch.error());
      local.scratch.emplace(std::move(*scratch));
    }
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const ViewEntry e = all[i];
      if (!filter.drive_allowed(e.drive)) continue;
      const ntfs_cache::FileInfo& info = core.slots[e.drive][e.slot];
      const EntryView view{e.drive, name_arena::interned_name_bytes(info.name), info.is_dir != 0, info.size,
                           info.modified};
      if (attributes && !filter.attributes_pass(view)) continue;
      if (path_filter || text_on_path) {
        std::string& path = local.scratch->path_buffer;
        ntfs_cache::build_full_path(core.slots, e.drive, e.slot, local.parts, path);
        if (path_filter && !filter.path_passes(*local.scratch, path)) continue;
        if (text_on_path) {
          auto hit = filter.text_matches(*local.scratch, path);
          if (!hit) return failure.set(hit.error());
          if (!*hit) continue;
        }
      }
      keep[i] = 1;
    }
  });
  if (failure.error) return std::unexpected(*failure.error);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (keep[i]) all[kept++] = all[i];
  all.resize(kept);
  return all;
}

// The answer for few hits, or none when it would not be few (the caller marks instead).
std::optional<Result> scan_few_hits(const NameFilter& filter, const CoreData& core, ntfs_cache::ViewKind kind,
                                    const RecordSet& hits, bool per_component, ScanBudget* budget) {
  auto found = few_hit_entries(filter, core, hits, per_component, budget);
  if (!found || !*found) return found;
  auto kept = keep_passing(filter, core, std::move(**found), /*text_on_path=*/false);
  if (!kept) return kept;
  if (auto deferred = filter.deferred_error()) return std::unexpected(*deferred);
  sort_in_view_order(core, kind, *kept);
  return kept;
}

// The candidates whose composed path passes the whole filter, in the view's order.
Result paths_passing_in_view_order(const NameFilter& filter, const CoreData& core, ntfs_cache::ViewKind kind,
                                   std::vector<ViewEntry> candidates) {
  auto passed = keep_passing(filter, core, std::move(candidates), /*text_on_path=*/true);
  if (!passed) return passed;
  if (auto deferred = filter.deferred_error()) return std::unexpected(*deferred);
  sort_in_view_order(core, kind, *passed);
  return passed;
}

// Whether a name of `names` lies on the chain of a live slot, its own name and the root's parent
// path included; false for a chain that does not resolve (its path is empty).
bool chain_holds(const DriveSlots& slots, std::uint32_t slot, const RecordSet& names) {
  for (std::size_t steps = 0; steps <= slots.size(); ++steps) {
    if (slot >= slots.size() || slots[slot].is_free()) return false;
    if (slot == 0) return names.contains(slots[0].name.record());
    if (names.contains(slots[slot].name.record())) return true;
    slot = slots[slot].parent;
  }
  return false;
}

template <typename At>
Result scan_marks(const NameFilter& filter, const CoreData& core, std::size_t count, const At& at,
                  ScanBudget* budget, std::optional<ntfs_cache::ViewKind> kind = std::nullopt) {
  const bool per_component = filter.distinct_form() == NameFilter::DistinctForm::kPerComponent;
  auto hits = match_names(filter, filter.required_word(), filter.word_is_caseless(), budget);
  if (!hits) return std::unexpected(hits.error());
  if (hits->empty()) return nothing_found(filter);
  if (kind) {
    if (auto few = scan_few_hits(filter, core, *kind, *hits, per_component, budget)) return std::move(*few);
  }
  auto marks = mark_slots(filter, core, *hits, per_component, budget);
  if (!marks) return std::unexpected(Error::over_budget(budget->limit().count()));
  const std::uint8_t want = per_component ? kPathHit : kNameHit;
  return walk_view(filter, core, count, at, budget, &*marks, want, filter.has_attribute_conditions(),
                   filter.has_path_filter());
}

// Every live slot tested whole (attributes, path filter, text) in slot order, then the view walked
// over the marks; with `only`, just the slots it marks with kPathHit. The answer per entry is the
// entry-by-entry scan's; what changes is the order of memory reads: records and names in the order they were
// stored instead of the view's, which scatters them, and each path joined to its folder's path composed once.
template <typename At>
Result scan_slots(const NameFilter& filter, const CoreData& core, std::size_t count, const At& at,
                  ScanBudget* budget, const Marks* only = nullptr) {
  const FolderPaths paths(core);
  Marks marks(core.slots.size());
  Failure failure;
  struct Local {
    std::optional<MatchScratch> scratch;
    std::vector<std::string_view> parts;
  };
  tbb::enumerable_thread_specific<Local> locals;
  for (std::size_t d = 0; d < core.slots.size() && !failure.failed; ++d) {
    const auto drive = static_cast<std::uint8_t>(d);
    if (!filter.drive_allowed(drive)) continue;
    const DriveSlots& slots = core.slots[d];
    std::vector<std::uint8_t>& m = marks[d];
    m.assign(slots.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size(), kSlotGrain), [&](const auto& r) {
      if (failure.failed.load(std::memory_order_relaxed) || (budget && budget->spent())) return;
      Local& local = locals.local();
      if (!local.scratch) {
        auto scratch = filter.make_scratch();
        if (!scratch) return failure.set(scratch.error());
        local.scratch.emplace(std::move(*scratch));
      }
      for (std::size_t s = r.begin(); s != r.end(); ++s) {
        const ntfs_cache::FileInfo& info = slots[s];
        if (info.is_free() || (only && !((*only)[d][s] & kPathHit))) continue;
        const auto slot = static_cast<std::uint32_t>(s);
        const EntryView view{drive, name_arena::interned_name_bytes(info.name), info.is_dir != 0, info.size,
                             info.modified};
        auto hit = entry_matches(filter, *local.scratch, view, [&]() -> std::string_view {
          return paths.full_path(drive, slot, local.parts, local.scratch->path_buffer);
        });
        if (!hit) return failure.set(hit.error());
        if (*hit) m[s] = kNameHit;
      }
    });
  }
  if (failure.error) return std::unexpected(*failure.error);
  if (budget && budget->was_spent()) return std::unexpected(Error::over_budget(budget->limit().count()));
  return walk_view(filter, core, count, at, budget, &marks, kNameHit, /*attributes=*/false,
                   /*path_filter=*/false);
}

// A full-path regular expression whose every match holds a word without separator: only the
// paths with that word in one of their names are composed and tested whole, one by one in the
// view's order when they are few, else in slot order with each folder's path composed once.
template <typename At>
std::expected<std::optional<std::vector<ViewEntry>>, Error> scan_word_then_paths(
    const NameFilter& filter, const CoreData& core, std::size_t count, const At& at, ScanBudget* budget) {
  auto hits = match_names(filter, filter.path_regex_word(), /*caseless=*/false, budget);
  if (!hits) return std::unexpected(hits.error());
  if (hits->empty()) return nothing_found(filter);
  auto marks = mark_slots(filter, core, *hits, /*per_component=*/true, budget);
  if (!marks) return std::unexpected(Error::over_budget(budget->limit().count()));
  std::size_t slots = 0, marked = 0;
  for (std::size_t d = 0; d < marks->size(); ++d) {
    slots += core.slots[d].size();
    for (std::uint8_t m : (*marks)[d]) marked += (m & kPathHit) ? 1 : 0;
  }
  if (marked > slots / kMaxComposedShare) return scan_slots(filter, core, count, at, budget, &*marks);
  return walk_view(filter, core, count, at, budget, &*marks, kPathHit, filter.has_attribute_conditions(),
                   filter.has_path_filter(), /*text_on_path=*/true);
}

// A full-path wildcard search with words every match holds inside its names (NameFilter::
// path_words): the names are searched for each word, and only the entries with a name of every word
// on their chain have their paths composed and tested whole. With `kind` (a view of the index) and
// few entries below the rarest word, those are found from its names' entries and the full-path
// view's ranges below its folders, then kept by the chains of the other words and sorted as the view
// is; else every slot is marked by each word and the marks are joined, and the marked paths are
// tested in the view's order or, when many, in slot order.
template <typename At>
std::expected<std::optional<std::vector<ViewEntry>>, Error> scan_path_words(
    const NameFilter& filter, const CoreData& core, std::size_t count, const At& at, ScanBudget* budget,
    std::optional<ntfs_cache::ViewKind> kind) {
  NameFilter::PathWords words = filter.path_words();
  if (words.words.empty()) return std::nullopt;
  // The longest word first, as the likeliest to be rare: when few entries lie below its names,
  // their paths are composed and tested at once, and the other words are never looked for.
  std::stable_sort(words.words.begin(), words.words.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<RecordSet> names;
  names.reserve(words.words.size());
  auto look_for = [&](const std::string& word) -> std::optional<Error> {
    auto hits = match_names(filter, word, words.caseless, budget, Unjudged::kKeep);
    if (!hits) return hits.error();
    names.push_back(std::move(*hits));
    return std::nullopt;
  };
  if (auto failed = look_for(words.words[0])) return std::unexpected(*failed);
  if (names[0].empty()) return nothing_found(filter);
  // Where the chains alone answer the query, a word of more names than half the few-hits form
  // takes is not tried that way: their own entries nearly always pass its cap, and the pass over
  // every slot that finds it out costs a third of the whole answer.
  const bool chains_answer = !filter.exact_path_terms().empty();
  auto few_may_pay = [&](const RecordSet& set) {
    return kind && (!chains_answer || set.names() * 2 <= few_hits_cap(core));
  };
  if (few_may_pay(names[0])) {
    if (auto few = few_hit_entries(filter, core, names[0], /*per_component=*/true, budget)) {
      if (!*few) return std::unexpected(few->error());
      auto passed = paths_passing_in_view_order(filter, core, *kind, std::move(**few));
      if (!passed) return std::unexpected(passed.error());
      return std::move(*passed);
    }
  }
  for (std::size_t w = 1; w < words.words.size(); ++w) {
    if (auto failed = look_for(words.words[w])) return std::unexpected(*failed);
    if (names.back().empty()) return nothing_found(filter);
  }
  // A rarer word than the first: the entries below its names, kept where the other words' names
  // lie on their chains too, then tested whole.
  std::vector<std::size_t> rarest(names.size());
  std::iota(rarest.begin(), rarest.end(), std::size_t{0});
  std::stable_sort(rarest.begin(), rarest.end(),
                   [&](std::size_t x, std::size_t y) { return names[x].names() < names[y].names(); });
  if (few_may_pay(names[rarest[0]]) && names[rarest[0]].names() < names[0].names()) {
    if (auto few = few_hit_entries(filter, core, names[rarest[0]], /*per_component=*/true, budget)) {
      if (!*few) return std::unexpected(few->error());
      std::vector<ViewEntry>& all = **few;
      std::vector<std::uint8_t> keep(all.size(), 1);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, all.size(), 256), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
          for (std::size_t w = 1; w < names.size() && keep[i]; ++w)
            keep[i] = chain_holds(core.slots[all[i].drive], all[i].slot, names[rarest[w]]) ? 1 : 0;
      });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (keep[i]) all[kept++] = all[i];
      all.resize(kept);
      auto passed = paths_passing_in_view_order(filter, core, *kind, std::move(all));
      if (!passed) return std::unexpected(passed.error());
      return std::move(*passed);
    }
  }
  // Many entries: where the words with their separators are the whole condition, the pass over the
  // chains answers it, and only the view is walked.
  if (auto exact = mark_path_terms(filter, core, words.words, names, budget)) {
    if (!*exact) return std::unexpected(exact->error());
    return walk_view(filter, core, count, at, budget, &**exact, kPathHit, filter.has_attribute_conditions(),
                     filter.has_path_filter());
  }
  // Otherwise the rarest words share one pass over the chains, and the marked paths are tested.
  std::vector<RecordSet> by_rarity;
  by_rarity.reserve(names.size());
  for (const std::size_t w : rarest) by_rarity.push_back(std::move(names[w]));
  auto marks = mark_paths_of_words(filter, core, by_rarity, budget);
  if (!marks) return std::unexpected(Error::over_budget(budget->limit().count()));
  std::size_t slots = 0, marked = 0;
  for (std::size_t d = 0; d < marks->size(); ++d) {
    slots += core.slots[d].size();
    for (std::uint8_t m : (*marks)[d]) marked += (m & kPathHit) ? 1 : 0;
  }
  if (marked > slots / kMaxComposedShare) return scan_slots(filter, core, count, at, budget, &*marks);
  return walk_view(filter, core, count, at, budget, &*marks, kPathHit, filter.has_attribute_conditions(),
                   filter.has_path_filter(), /*text_on_path=*/true);
}

}  // namespace

static_assert(kOwnNameMark == kNameHit && kChainMark == kPathHit, "the public marks are the scan's own bits");

std::expected<std::optional<Marks>, Error> distinct_name_marks(const NameFilter& filter, const CoreData& core,
                                                               std::size_t count, ScanBudget* budget) {
  if (!distinct_scan_pays(filter, core, count)) return std::nullopt;
  const bool per_component = filter.distinct_form() == NameFilter::DistinctForm::kPerComponent;
  auto hits = match_names(filter, filter.required_word(), filter.word_is_caseless(), budget);
  if (!hits) return std::unexpected(hits.error());
  auto marks = mark_slots(filter, core, *hits, per_component, budget);
  if (!marks) {
    if (!budget) return std::nullopt;  // only a spent budget stops the marking
    return std::unexpected(Error::over_budget(budget->limit().count()));
  }
  if (per_component) {
    // The chain marks say whether the path matched; a ranking also needs to know whether the name did.
    for (std::size_t d = 0; d < core.slots.size(); ++d) {
      const DriveSlots& slots = core.slots[d];
      std::vector<std::uint8_t>& m = (*marks)[d];
      if (m.size() != slots.size()) continue;
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size(), kSlotGrain), [&](const auto& r) {
        for (std::size_t s = r.begin(); s != r.end(); ++s)
          if (slots[s].is_live() && hits->contains(slots[s].name.record())) m[s] |= kNameHit;
      });
    }
  }
  return std::move(*marks);
}

bool distinct_scan_pays(const NameFilter& filter, const CoreData& core, std::size_t count) {
  if (filter.distinct_form() == NameFilter::DistinctForm::kNone) return false;
  std::size_t slots = 0;
  for (const DriveSlots& d : core.slots) slots += d.size();
  return count * 4 >= slots;
}

Result scan_distinct_names(const NameFilter& filter, const CoreData& core, const ntfs_cache::IndexView& view,
                           ScanBudget* budget, bool few_hits) {
  return scan_marks(
      filter, core, view.size(), [&](std::size_t i) { return view.at(i); }, budget,
      few_hits ? kind_of_view(core, view) : std::nullopt);
}

Result scan_distinct_names(const NameFilter& filter, const CoreData& core, std::span<const ViewEntry> entries,
                           ScanBudget* budget, bool) {
  return scan_marks(
      filter, core, entries.size(), [&](std::size_t i) { return entries[i]; }, budget);
}

Result scan_in_slot_order(const NameFilter& filter, const CoreData& core, const ntfs_cache::IndexView& view,
                          ScanBudget* budget) {
  return scan_slots(
      filter, core, view.size(), [&](std::size_t i) { return view.at(i); }, budget);
}

Result scan_in_slot_order(const NameFilter& filter, const CoreData& core, std::span<const ViewEntry> entries,
                          ScanBudget* budget) {
  return scan_slots(
      filter, core, entries.size(), [&](std::size_t i) { return entries[i]; }, budget);
}

std::expected<std::optional<std::vector<ViewEntry>>, Error> scan_regex_by_word(
    const NameFilter& filter, const CoreData& core, const ntfs_cache::IndexView& view, ScanBudget* budget) {
  if (filter.path_regex_word().empty()) return std::nullopt;
  return scan_word_then_paths(
      filter, core, view.size(), [&](std::size_t i) { return view.at(i); }, budget);
}

std::expected<std::optional<std::vector<ViewEntry>>, Error> scan_regex_by_word(
    const NameFilter& filter, const CoreData& core, std::span<const ViewEntry> entries, ScanBudget* budget) {
  if (filter.path_regex_word().empty()) return std::nullopt;
  return scan_word_then_paths(
      filter, core, entries.size(), [&](std::size_t i) { return entries[i]; }, budget);
}

std::expected<std::optional<std::vector<ViewEntry>>, Error> scan_by_path_words(
    const NameFilter& filter, const CoreData& core, const ntfs_cache::IndexView& view, ScanBudget* budget,
    bool few_hits) {
  return scan_path_words(
      filter, core, view.size(), [&](std::size_t i) { return view.at(i); }, budget,
      few_hits ? kind_of_view(core, view) : std::nullopt);
}

std::expected<std::optional<std::vector<ViewEntry>>, Error> scan_by_path_words(
    const NameFilter& filter, const CoreData& core, std::span<const ViewEntry> entries, ScanBudget* budget,
    bool) {
  return scan_path_words(
      filter, core, entries.size(), [&](std::size_t i) { return entries[i]; }, budget, std::nullopt);
}

}  // namespace vandrelle::search::matcher
