// `PhraseQuery`: the documents in which a list of terms of one positions-indexed field occurs at
// the given relative offsets, exactly (slop 0) or within `slop` positions, scored by BM25 with the
// number of phrase occurrences as the term frequency.
//
// Per segment a `PhraseScorer` walks the intersection of the terms' postings (rarest term first)
// and tests positions only on the documents common to all of them. With a slop and three or more
// terms, every candidate position carries the distance used up so far; existence and counting use
// the same carrying rule, so scored and unscored searches of one phrase match the same documents.
#pragma once

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/postings/segment_postings.hpp"
#include "textrix/src/query/bm25.hpp"
#include "textrix/src/query/intersection.hpp"
#include "textrix/src/query/query.hpp"
#include "textrix/src/query/term_scorer.hpp"

namespace textrix {

// A position buffer that `resize` leaves uninitialised: it is filled right after, for every
// candidate document, and zeroing it first would cost as much as the fill.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}  // NOLINT: rebinding is implicit
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PositionBuffer = std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>>;

// A term's postings with positions, shifted so that the terms of one exact occurrence share a
// position. A cursor of the phrase intersection; it scores nothing.
class ShiftedPostings final : public Scorer {
 public:
  ShiftedPostings(SegmentPostings postings, std::uint32_t shift)
      : postings_(std::move(postings)), shift_(shift) {}
  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  SeekExactResult seek_exact(DocId target) override {
    const auto probe = postings_.seek_probe(target);
    return probe.found ? SeekExactResult::hit() : SeekExactResult::miss(probe.lower_bound);
  }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  std::uint64_t cost() const override { return postings_.cost(); }
  Score score() override { return 0.0f; }
  std::uint32_t term_freq() const { return postings_.term_freq(); }
  // Replaces `out` by the current document's positions plus the shift (empty on a read failure,
  // which then fails the phrase test rather than matching on partial data).
  void shifted_positions(PositionBuffer& out);
  // The current document's positions plus the shift, one at a time.
  PositionStream shifted_stream() { return postings_.position_stream(shift_); }
  SegmentPostings& postings() { return postings_; }
  // Where the current document's positions start (see SegmentPostings::position_index).
  std::uint64_t position_index() { return postings_.position_index(); }
  // Positions of a document passed earlier, from what `position_index` and `term_freq` said.
  PositionStream shifted_stream_at(std::uint64_t index, std::uint32_t count) {
    return postings_.position_stream_at(index, count, shift_);
  }

 private:
  SegmentPostings postings_;
  std::uint32_t shift_;
};

class PhraseScorer final : public Scorer {
 public:
  // `cursors`: (offset, postings) in phrase order, at least two. The scorer stands on the first
  // common document at or after `target`; `construction_answer` tells whether that is the target
  // and the phrase matches there.
  PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> cursors,
               std::optional<Bm25Weight> similarity, FieldNormReader fieldnorms, std::uint32_t slop,
               DocId target);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override;
  DocId doc() const override { return intersection_->doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  Score score() override;

  SeekExactResult construction_answer() const { return construction_; }
  // The scored walk for a top-k search: calls `callback` for every matching document whose score
  // beats the threshold it returns. A document whose best possible score (its field length with
  // the largest phrase count its terms' frequencies allow) cannot beat the threshold is passed
  // over without reading its positions.
  void for_each_pruning(Score threshold, const PruningCallback& callback);

  // Whether the best-possible-score bound is sound (scores grow with the phrase count).
  bool bounded() const { return similarity_ && similarity_->max_score() > 0.0f; }
  // A document two terms share whose best possible score can beat a threshold, with what
  // testing it later needs: its field length and, per term, where its positions start and how
  // many there are. Gathered without reading a position.
  struct Candidate {
    DocId doc;
    Score bound;
    std::uint8_t fieldnorm_id;
    std::uint32_t term_freqs[2];
    std::uint64_t position_starts[2];
  };
  using Candidates = std::vector<Candidate>;
  // Walks the rest of the common documents, in document order. Requires `bounded()`, two terms
  // and no slop.
  void collect_candidates(Score threshold, Candidates& out);
  // The score of candidate `c` when the phrase occurs there and the score can beat `threshold`
  // or equal it; nothing otherwise. Positions are read only as far as the outcome is open, so
  // candidates are best tested in document order (an earlier one restarts the position readers).
  // `strict`: only a score above the threshold counts (a tie is not looked for).
  std::optional<Score> test_candidate(const Candidate& c, Score threshold, bool strict);
  std::uint32_t phrase_count() const { return phrase_count_; }
  std::uint8_t fieldnorm_id() const { return fieldnorms_.fieldnorm_id(doc()); }

 private:
  bool phrase_match();
  // Whether candidate `c` holds at least `needed` occurrences; the count is exact (in
  // phrase_count_) when it does. The term with more positions there is read second, a decoded
  // block at a time, and only as far as the outcome is open.
  bool exact_match_at_least(const Candidate& c, std::uint32_t needed);
  // The fewest occurrences that let a document of field length `fieldnorm_id` beat `threshold`
  // (or tie it), 0 when none can; remembered per field length while the threshold stays.
  // `strict`: to beat it, a tie not being enough.
  std::uint32_t needed_count(std::uint8_t fieldnorm_id, Score threshold, bool strict);
  // The most phrase occurrences the current document can hold, from its terms' frequencies.
  std::uint32_t phrase_count_bound();
  // The best score the current document could get, widened by a relative 1e-5 so that float
  // rounding never passes over a document that ties.
  Score widened_bound();
  ShiftedPostings& cursor(std::size_t i) { return static_cast<ShiftedPostings&>(intersection_->cursor(i)); }

  std::unique_ptr<Intersection> intersection_;
  std::size_t num_terms_;
  PositionBuffer left_, right_, next_;
  PositionBuffer carried_, next_carried_;
  std::array<std::uint32_t, POSTINGS_BLOCK_LEN> run_;  // the other term's positions, a run at a time
  std::uint32_t phrase_count_ = 0;
  FieldNormReader fieldnorms_;
  std::optional<Bm25Weight> similarity_;
  std::uint32_t slop_;
  SeekExactResult construction_;
  static constexpr std::uint32_t kNeededUnknown = ~std::uint32_t{0};
  Score needed_for_ = std::numeric_limits<Score>::quiet_NaN();  // the threshold `needed_` is for
  bool needed_strict_ = false;
  std::array<std::uint32_t, 256> needed_{};  // per field length; kNeededUnknown until computed
};

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<std::pair<std::uint32_t, Term>> terms, std::optional<Bm25Weight> similarity,
               std::uint32_t slop, bool pair_terms = true)
      : terms_(std::move(terms)), similarity_(std::move(similarity)), slop_(slop), pair_terms_(pair_terms) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override;
  TextrixResult<std::pair<SeekExactResult, ScorerPtr>> scorer_at(const SegmentReader& reader, Score boost,
                                                                 DocId target) const override;
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  TextrixResult<void> for_each_pruning(const SegmentReader& reader, Score threshold,
                                       const PruningCallback& callback) const override;

 private:
  // Nothing when a term is absent from the segment.
  TextrixResult<std::unique_ptr<PhraseScorer>> phrase_scorer(const SegmentReader& reader, Score boost,
                                                             DocId target) const;
  // Two adjacent common words read as their pair term (common_pairs.hpp): a scorer whose term
  // frequency is the phrase count, null when the pair occurs nowhere in the segment. Nothing when
  // the segment keeps no pairs for this phrase, which then reads positions.
  TextrixResult<std::optional<std::unique_ptr<TermScorer>>> pair_scorer(const SegmentReader& reader,
                                                                        Score boost) const;

  std::vector<std::pair<std::uint32_t, Term>> terms_;
  std::optional<Bm25Weight> similarity_;
  std::uint32_t slop_;
  bool pair_terms_;
};

class PhraseQuery final : public Query {
 public:
  // Terms with their offsets; sorted by offset (stable). Errors (InvalidArgument): "A phrase query
  // is required to have strictly more than one term." and "All terms from a phrase query must
  // belong to the same field".
  static TextrixResult<PhraseQuery> create(std::vector<std::pair<std::uint32_t, Term>> terms,
                                           std::uint32_t slop);
  // Consecutive offsets 0, 1, 2, ...
  static TextrixResult<PhraseQuery> of_terms(std::vector<Term> terms, std::uint32_t slop);

  QueryPtr box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  // PhraseQuery { field: Field(n), phrase_terms: [(0, Term(...)), ...], slop: s }
  std::string debug() const override;
  // Errors: SchemaError "Applied phrase query on field \"name\", which does not have positions
  // indexed"; the statistics' errors with scoring enabled.
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;
  void query_terms(const QueryTermsVisitor& visitor) const override {
    for (const auto& [offset, term] : terms_) visitor(term, true);
  }

  Field field() const { return field_; }
  std::uint32_t slop() const { return slop_; }
  const std::vector<std::pair<std::uint32_t, Term>>& phrase_terms() const { return terms_; }
  // Whether a two-word phrase of common words may read the segments' pair terms (the default);
  // false reads positions everywhere, for setting the two answers side by side.
  PhraseQuery& set_pair_terms(bool use) {
    pair_terms_ = use;
    return *this;
  }

 private:
  PhraseQuery(std::vector<std::pair<std::uint32_t, Term>> terms, Field field, std::uint32_t slop)
      : terms_(std::move(terms)), field_(field), slop_(slop) {}

  std::vector<std::pair<std::uint32_t, Term>> terms_;
  Field field_;
  std::uint32_t slop_;
  bool pair_terms_ = true;
};

}  // namespace textrix
