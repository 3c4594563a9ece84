// `ExcludeScorer`: the documents of an underlying scorer that none of the excluding doc sets
// contains (the must-not clauses of a boolean query). Built on its first such document; `advance`
// and `seek` apply the same test to every document they reach; the score is the underlying one.
#pragma once

#include <vector>

#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class ExcludeScorer final : public Scorer {
 public:
  // An empty `excluded` list excludes nothing.
  ExcludeScorer(ScorerPtr underlying, std::vector<ScorerPtr> excluded);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return underlying_->doc(); }
  std::uint32_t size_hint() const override { return underlying_->size_hint(); }
  Score score() override { return underlying_->score(); }

 private:
  // Whether some excluding doc set holds `doc`; probes with `seek_exact`.
  bool is_excluded(DocId doc);
  // Moves the underlying scorer forward until its document is not excluded.
  DocId skip_excluded();

  ScorerPtr underlying_;
  std::vector<ScorerPtr> excluded_;
};

}  // namespace textrix
