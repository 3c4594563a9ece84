// `Weight`: a query compiled for one search. It holds what the search needs across segments and
// makes, per segment, the `Scorer` that walks the segment's matches. Built once per search and
// shared (read-only) by every segment task; each `scorer` is owned by the task that made it.
//
// `scorer` and `explain` are each type's own; the other operations have defaults built on
// `scorer` (boost 1.0), which a type overrides when it can do better. A failure to build a
// segment's scorer ends any of them before a callback runs.
#pragma once

#include <functional>
#include <span>
#include <utility>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/query/doc_set.hpp"
#include "textrix/src/query/explanation.hpp"

namespace textrix {

class SegmentReader;

// Receives each matching document with its score.
using DocScoreCallback = std::function<void(DocId, Score)>;
// Receives blocks of 0 to 64 matching documents.
using DocBlockCallback = std::function<void(std::span<const DocId>)>;
// Receives a document whose score beat the threshold and returns the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

class Weight {
 public:
  virtual ~Weight() = default;

  virtual TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const = 0;
  // Default: a scorer at `doc` = target answers Found; past it NotFound(doc) without moving;
  // otherwise the scorer's `seek_exact`.
  virtual TextrixResult<std::pair<SeekExactResult, ScorerPtr>> scorer_at(const SegmentReader& reader,
                                                                         Score boost, DocId target) const;
  // Fails with InvalidArgument "Document #({doc}) does not match" for a document not matched.
  virtual TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
  // Default: the scorer's `count` over the reader's alive set, or `count_including_deleted`.
  virtual TextrixResult<std::uint32_t> count(const SegmentReader& reader) const;
  // Default: every document with its score. Deleted documents are the callback's business.
  virtual TextrixResult<void> for_each(const SegmentReader& reader, const DocScoreCallback& callback) const;
  // Default: `fill_buffer` blocks until one holds fewer than 64 (so at least one call, possibly
  // with an empty block).
  virtual TextrixResult<void> for_each_no_score(const SegmentReader& reader,
                                                const DocBlockCallback& callback) const;
  // Default: documents whose score is strictly above the current threshold (never a NaN score);
  // the callback's answer is the threshold from the next document on. Documents come in
  // increasing order, except from a phrase weight, which tests its likeliest documents first and
  // may then offer a later document scoring exactly the threshold (the collector keeps ties for
  // the lower document).
  virtual TextrixResult<void> for_each_pruning(const SegmentReader& reader, Score threshold,
                                               const PruningCallback& callback) const;
};

using WeightPtr = std::unique_ptr<Weight>;

// InvalidArgument "Document #({doc}) does not match".
TextrixError does_not_match(DocId doc);

// The explanation of a weight whose matches all score the same: `description` with the value 1.0
// when `weight`'s scorer (boost 1.0) reaches `doc`, does_not_match(doc) when it passes it.
TextrixResult<Explanation> explain_constant(const Weight& weight, const SegmentReader& reader, DocId doc,
                                            std::string description);

}  // namespace textrix
