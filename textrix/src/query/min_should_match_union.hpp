// `MinShouldMatchUnion`: the documents on which at least `minimum` sub-scorers stand (minimum at
// least 2). A binary min-heap on the sub-scorers' current documents yields them in order; the
// scores of the sub-scorers on one document are combined in heap order. One segment, one thread.
#pragma once

#include <vector>

#include "textrix/src/query/buffered_union.hpp"
#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class MinShouldMatchUnion final : public Scorer {
 public:
  // One sub-scorer is returned unchanged; otherwise the union on its first document.
  static ScorerPtr create(std::vector<ScorerPtr> scorers, ScoreCombiner combiner, std::size_t minimum);

  DocId advance() override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  Score score() override { return score_; }

 private:
  struct Entry {
    ScorerPtr scorer;
    DocId doc;
  };
  MinShouldMatchUnion(std::vector<ScorerPtr> scorers, ScoreCombiner combiner, std::size_t minimum);
  void push(Entry e);
  Entry pop();

  std::vector<Entry> heap_;
  std::size_t minimum_;
  ScoreCombiner combiner_;
  DocId doc_ = TERMINATED;
  Score score_ = 0.0f;
  std::uint32_t size_hint_ = 0;
  std::uint64_t cost_ = 0;
};

}  // namespace textrix
