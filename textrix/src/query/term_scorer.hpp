// `TermScorer`: the scorer of one term in one segment: the term's postings cursor, the field's
// norm reader and the term's `Bm25Weight` (boost folded in). Its cursor operations are the
// postings cursor's; `score` is BM25 of the current document's term frequency and field-norm id.
//
// Besides the `Scorer` interface it offers what block-max WAND needs: the skip data's view of the
// current block (`shallow_seek`, `block_max_score`, `last_doc_in_block`) and the term's maximum
// score. Owned by one thread.
#pragma once

#include <cstdint>

#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/postings/segment_postings.hpp"
#include "textrix/src/query/bm25.hpp"
#include "textrix/src/query/doc_set.hpp"
#include "textrix/src/query/explanation.hpp"

namespace textrix {

class TermScorer final : public Scorer {
 public:
  // `block_max_ratio` (0 < r <= 1) widens the recorded block maxima when the search's average field
  // length exceeds the one the segment's writer scored them with (see block_max_score); 1 keeps
  // them as recorded.
  TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight weight,
             float block_max_ratio = 1.0f)
      : postings_(std::move(postings)),
        fieldnorms_(std::move(fieldnorms)),
        weight_(std::move(weight)),
        block_max_ratio_(block_max_ratio) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  // Found when `seek` lands on the target; else NotFound with the document reached.
  SeekExactResult seek_exact(DocId target) override {
    const auto probe = postings_.seek_probe(target);
    return probe.found ? SeekExactResult::hit() : SeekExactResult::miss(probe.lower_bound);
  }
  std::size_t fill_buffer(DocBuffer& buffer) override { return postings_.fill_buffer(buffer); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  std::uint64_t cost() const override { return postings_.cost(); }
  DocId fill_bitset_block(DocId base, BitBlock& block) override {
    return postings_.fill_bit_block(base, block);
  }
  std::uint32_t count(const AliveBitSet& alive) override;
  Score score() override { return weight_.score(fieldnorm_id(), postings_.term_freq()); }

  std::uint8_t fieldnorm_id() const { return fieldnorms_.fieldnorm_id(postings_.doc()); }
  std::uint32_t term_freq() const { return postings_.term_freq(); }
  // The BM25 explanation of the current document.
  Explanation explain() const { return weight_.explain(fieldnorm_id(), postings_.term_freq()); }
  // Every remaining document with its score, in order; ends on TERMINATED.
  void for_each(const std::function<void(DocId, Score)>& callback);

  // Whether term frequencies are read (the postings were opened with them).
  bool reads_freqs() const { return postings_.block_cursor().freq_mode() == FreqMode::Read; }
  const Bm25Weight& weight() const { return weight_; }
  Score max_score() const { return weight_.max_score(); }
  void shallow_seek(DocId target) { postings_.block_cursor().shallow_seek(target); }
  DocId last_doc_in_block() const { return postings_.block_cursor().last_doc_in_block(); }
  std::uint32_t remaining_docs() const { return postings_.block_cursor().skip_reader().remaining_docs(); }
  // An upper bound of the score of every document of the block the skip data stands on.
  Score block_max_score();
  SegmentPostings& postings() { return postings_; }
  const FieldNormReader& fieldnorms() const { return fieldnorms_; }

 private:
  SegmentPostings postings_;
  FieldNormReader fieldnorms_;
  Bm25Weight weight_;
  float block_max_ratio_;
};

}  // namespace textrix
