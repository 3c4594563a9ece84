// `BitSetDocSet`: walks the members of an owned `BitSet` in increasing order, a word at a time
// (empty words are skipped, members taken by trailing-zero count). `ConstantScorer`: gives every
// document of an inner doc set the same score. Queries that compute all matches of a segment up
// front hand a bit set to a `ConstantScorer<BitSetDocSet>` scoring the boost.
#pragma once

#include <cstdint>

#include "textrix/common/bit_set.hpp"
#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class BitSetDocSet final : public DocSet {
 public:
  // Takes the set over and stands on its smallest member (TERMINATED when empty).
  explicit BitSetDocSet(BitSet bits);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override;
  std::size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return doc_; }
  // The member count, fixed at construction.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(bits_.len()); }

 private:
  BitSet bits_;
  // Invariant: every member above `doc_` is a bit of `cursor_bits_` (word `cursor_word_`) or
  // lies in a later word.
  std::uint32_t cursor_word_ = 0;
  std::uint64_t cursor_bits_ = 0;
  DocId doc_ = TERMINATED;
};

template <class Inner>
class ConstantScorer final : public Scorer {
 public:
  ConstantScorer(Inner inner, Score score) : inner_(std::move(inner)), score_(score) {}

  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  SeekExactResult seek_exact(DocId target) override { return inner_.seek_exact(target); }
  std::size_t fill_buffer(DocBuffer& buffer) override { return inner_.fill_buffer(buffer); }
  DocId doc() const override { return inner_.doc(); }
  std::uint32_t size_hint() const override { return inner_.size_hint(); }
  std::uint64_t cost() const override { return inner_.cost(); }
  Score score() override { return score_; }

 private:
  Inner inner_;
  Score score_;
};

}  // namespace textrix
