// `DocSet`: a cursor over the matching document ids of one segment, in increasing order, and
// `Scorer`: a doc set that also scores the document it stands on.
//
// Contract of every cursor: a fresh cursor already stands on its first document (TERMINATED when
// it has none); `doc` never decreases; once TERMINATED it stays so. Targets of `seek` and starts
// of `fill_bitset_block` never exceed TERMINATED. Cursors report no errors; a cursor belongs to one
// thread at a time.
//
// The non-pure operations have default versions written on `advance` and `doc`; a type overrides
// them when it can do better (a bit set skips whole words, postings skip whole blocks).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/postings/doc_id.hpp"

namespace textrix {

using Score = float;

// 64 document ids, filled by `fill_buffer`.
inline constexpr std::size_t kDocBufferLen = 64;
using DocBuffer = std::array<DocId, kDocBufferLen>;

// A window of 1,024 documents starting at some `base`: document d is bit (d - base) % 64 of word
// (d - base) / 64. Only ever OR-ed into.
inline constexpr DocId kBitBlockDocs = 1024;
using BitBlock = std::array<std::uint64_t, 16>;

// The answer of `seek_exact`: on the target, or a lower bound below which (from the target on)
// no document of the set lies. After NotFound the cursor's position is unspecified unless the type
// says otherwise; move it again with `seek` before reading `doc`.
struct SeekExactResult {
  bool found = false;
  DocId lower_bound = 0;  // NotFound only
  static SeekExactResult hit() { return {true, 0}; }
  static SeekExactResult miss(DocId bound) { return {false, bound}; }
  friend bool operator==(const SeekExactResult&, const SeekExactResult&) = default;
};

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it (TERMINATED at the end).
  virtual DocId advance() = 0;
  // Moves to the first document >= target; a target at or below `doc` leaves the cursor.
  virtual DocId seek(DocId target);
  // Default: a target >= TERMINATED answers NotFound(target) without moving; otherwise advances
  // while below the target and answers Found on it, else NotFound(doc) (the cursor stays there).
  virtual SeekExactResult seek_exact(DocId target);
  // Stores the current and following documents (at most 64), advancing past each; returns the
  // count. After 64 the cursor stands on the next document, not yet stored.
  virtual std::size_t fill_buffer(DocBuffer& buffer);
  virtual DocId doc() const = 0;
  // An estimate of the number of documents.
  virtual std::uint32_t size_hint() const = 0;
  virtual std::uint64_t cost() const { return size_hint(); }
  // Seeks to `base` and sets the bit of every document below base + 1,024; returns the first
  // document at or after base + 1,024, or TERMINATED.
  virtual DocId fill_bitset_block(DocId base, BitBlock& block);
  // Counts the alive documents from the current one to the end; ends on TERMINATED.
  virtual std::uint32_t count(const AliveBitSet& alive);
  // Counts every document from the current one to the end; ends on TERMINATED.
  virtual std::uint32_t count_including_deleted();
};

class Scorer : public DocSet {
 public:
  // The score of the current document; only called while `doc` is not TERMINATED.
  virtual Score score() = 0;
};

using DocSetPtr = std::unique_ptr<DocSet>;
using ScorerPtr = std::unique_ptr<Scorer>;

// Turns a boxed scorer back into its concrete type when it is one; otherwise hands the same box
// back unchanged in `rest`.
template <class T>
struct ScorerDowncast {
  std::unique_ptr<T> concrete;
  ScorerPtr rest;
};
template <class T>
ScorerDowncast<T> downcast_scorer(ScorerPtr scorer) {
  if (auto* t = dynamic_cast<T*>(scorer.get())) {
    scorer.release();
    return {std::unique_ptr<T>(t), nullptr};
  }
  return {nullptr, std::move(scorer)};
}

}  // namespace textrix
