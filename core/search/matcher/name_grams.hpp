// NameGrams: a trigram prefilter over the distinct names of a name arena, so that a search visits
// each distinct name once and a rare word visits only the few places where it can occur.
//
// The arena's records are cut into chunks of about kChunkBytes bytes (whole records, never across
// a block). Each chunk keeps a 2048-bit signature: one bit per trigram of its names, hashed after
// ASCII case folding, and a flag saying whether any of its names has a non-ASCII byte. A name that
// contains a word of three bytes or more contains each of the word's trigrams, so a chunk whose
// signature lacks one of them holds no name with the word; the signature never hides a match, it
// only lets most chunks be skipped. The signatures take about a fifth of the bytes they cover.
//
// The arena only ever grows and its records never change, so the prefilter keeps in step with it
// by indexing whatever the arena gained since the last call (`catch_up`); the name index's own
// changes (new names from the watcher) reach it that way before the next search. Names that no
// entry uses any more stay in the arena and here; they cost a test and match no entry.
//
// Thread-safe: `catch_up` takes the writer side of an internal lock, `visit` the reader side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "name_arena/name_arena.hpp"

namespace vandrelle::search::matcher {

// What a search asks of the prefilter: the word every matching name contains (ASCII-folded
// trigrams are taken from it), and whether names with non-ASCII bytes must be visited even when
// the word's trigrams are missing (a caseless match may fold a non-ASCII letter onto an ASCII one).
struct GramProbe {
  std::string_view word;  // empty: no filtering, every chunk is visited
  bool keep_non_ascii = false;
};

struct NameGramStats {
  std::uint64_t chunks = 0;
  std::uint64_t covered_bytes = 0;    // arena record bytes indexed
  std::uint64_t signature_bytes = 0;  // memory of the chunks (signatures and bounds)
};

class NameGrams {
 public:
  static constexpr std::size_t kChunkBytes = 1280;

  explicit NameGrams(const name_arena::NameArena& arena);
  ~NameGrams();
  NameGrams(const NameGrams&) = delete;
  NameGrams& operator=(const NameGrams&) = delete;

  // The prefilter of NameArena::global(), made on first use and never destroyed.
  static NameGrams& global();

  // Indexes the names the arena gained since the last call (in parallel when there are many).
  void catch_up();

  // Calls `visit_chunk(begin, end, non_ascii)` for every chunk that may hold a name with the
  // probe's word, in parallel, where [begin, end) is the chunk's records back to back (decode with
  // interned_name_bytes) and `non_ascii` says whether any of them has a non-ASCII byte. A false return stops
  // the walk early (other chunks in flight finish). Returns false when stopped. Covers the names indexed by
  // the last catch_up.
  using ChunkVisitor =
      std::function<bool(const std::uint8_t* begin, const std::uint8_t* end, bool non_ascii)>;
  bool visit(const GramProbe& probe, const ChunkVisitor& visit_chunk) const;

  NameGramStats stats() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// The bytes a record takes in the arena (header included), to step from one record to the next.
inline std::size_t arena_record_bytes(const std::uint8_t* record) {
  const std::string_view name = name_arena::interned_name_bytes(name_arena::InternedName(record));
  return name.size() + (name.size() >= 255 ? 5 : 1);
}

}  // namespace vandrelle::search::matcher
