// `Intersection`: the documents on which every sub-cursor stands; its score is the sum of theirs.
// The two cheapest cursors lead: candidates come from `left`, and `right` and the others are only
// asked with `seek_exact` whether they hold it (a miss supplies the next candidate).
//
// `build_intersection` turns a list of scorers into one: an `EmptyScorer` for none or for no
// common document, the scorer itself for one, else an `Intersection` standing on the first common
// document. One segment, one thread.
#pragma once

#include <vector>

#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class Intersection final : public Scorer {
 public:
  // `cursors` sorted by cost and all on the same first common document (below TERMINATED); at
  // least two.
  Intersection(std::vector<ScorerPtr> cursors, std::uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override;
  DocId doc() const override { return cursors_[0]->doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override { return cursors_[0]->cost(); }
  std::uint32_t count_including_deleted() override;
  Score score() override;

  // The cursors in intersection order: 0 is `left`, 1 `right`, then the others.
  std::size_t num_cursors() const { return cursors_.size(); }
  Scorer& cursor(std::size_t i) { return *cursors_[i]; }

 private:
  DocId search_from(DocId candidate);

  std::vector<ScorerPtr> cursors_;
  std::uint32_t num_docs_;
  // Set by a `seek_exact` miss: the cursors may then stand on different documents (the first one
  // past the target stopped the probe), so the next `seek` searches even at the current document.
  bool unaligned_ = false;
};

// Sorts by cost (stable), aligns on the first common document and builds the cursor.
ScorerPtr build_intersection(std::vector<ScorerPtr> scorers, std::uint32_t num_docs);
// Sorts by cost (stable) and moves every cursor to the first common document, which it returns
// (TERMINATED when there is none). Requires a non-empty list.
DocId align_first_doc(std::vector<ScorerPtr>& scorers);
// The intersection size estimate over cursors of the given sizes (left first).
std::uint32_t intersection_size_estimate(const std::vector<std::uint32_t>& sizes, std::uint32_t num_docs);

}  // namespace textrix
