// `TermQuery`: the documents holding one term of one field, scored by BM25. Its weight,
// `TermWeight`, picks per segment the cheapest scorer that gives the right answer: an
// `EmptyScorer` when the term is absent, an `AllScorer` when the term is in every document and no
// scores are wanted, else a `TermScorer` over the postings.
#pragma once

#include <variant>

#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/bm25.hpp"
#include "textrix/src/query/query.hpp"
#include "textrix/src/query/term_scorer.hpp"

namespace textrix {

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, Bm25Weight similarity, bool scoring_enabled, RecordOption record)
      : term_(std::move(term)),
        similarity_(std::move(similarity)),
        scoring_enabled_(scoring_enabled),
        record_(record) {}

  // The concrete scorer of one segment. Errors: the inverted index's, the field norms', and
  // IoError for postings that cannot be read.
  using SpecializedScorer =
      std::variant<std::unique_ptr<TermScorer>, std::unique_ptr<EmptyScorer>, std::unique_ptr<AllScorer>>;
  TextrixResult<SpecializedScorer> specialized_scorer(const SegmentReader& reader, Score boost) const;
  // The term scorer alone, or nothing when the segment lacks the term (boolean plans use it).
  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override;
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Without an alive set the dictionary's document frequency; no postings are read.
  TextrixResult<std::uint32_t> count(const SegmentReader& reader) const override;
  TextrixResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const override;
  TextrixResult<void> for_each_no_score(const SegmentReader& reader,
                                        const DocBlockCallback& callback) const override;
  // Block-max WAND over the term's postings. An `AllScorer` (scoring disabled) fails with
  // InvalidArgument "for each pruning should only be called if scoring is enabled".
  TextrixResult<void> for_each_pruning(const SegmentReader& reader, Score threshold,
                                       const PruningCallback& callback) const override;

  const Term& term() const { return term_; }

 private:
  Term term_;
  Bm25Weight similarity_;
  bool scoring_enabled_;
  RecordOption record_;
};

class TermQuery final : public Query {
 public:
  TermQuery(Term term, RecordOption record) : term_(std::move(term)), record_(record) {}

  QueryPtr box_clone() const override { return std::make_unique<TermQuery>(term_, record_); }
  // "TermQuery({term debug})".
  std::string debug() const override;
  // A field that is fast but not indexed, searched without scores, is answered from its column
  // as the range [term, term]. Errors: SchemaError "Field {name} is not indexed." for a field that
  // is not indexed otherwise; the statistics' errors with scoring enabled.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;
  TextrixResult<std::unique_ptr<TermWeight>> specialized_weight(const ScoringMode& mode) const;
  void query_terms(const QueryTermsVisitor& visitor) const override { visitor(term_, false); }

  const Term& term() const { return term_; }

 private:
  Term term_;
  RecordOption record_;
};

// The ratio by which recorded block maxima of `field` in `reader` must be widened for a weight
// whose average field length is `search_average` (1 when the segment's own average is not
// smaller, or when it cannot be known).
float block_max_ratio(const SegmentReader& reader, std::uint64_t segment_tokens, float search_average);

}  // namespace textrix
