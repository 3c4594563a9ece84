// `RequiredPlusOptionalScorer`: the documents of a required scorer, scored with an optional
// scorer's score added where it stands on the same document. The cursor is the required scorer's;
// the optional scorer moves only when a score is asked for, and the score is cached until the next
// move. One segment, one thread.
#pragma once

#include <optional>

#include "textrix/src/query/buffered_union.hpp"
#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class RequiredPlusOptionalScorer final : public Scorer {
 public:
  RequiredPlusOptionalScorer(ScorerPtr required, ScorerPtr optional, ScoreCombiner combiner)
      : required_(std::move(required)), optional_(std::move(optional)), combiner_(combiner) {}
  DocId advance() override {
    cached_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cached_.reset();
    return required_->seek(target);
  }
  SeekExactResult seek_exact(DocId target) override {
    cached_.reset();
    return required_->seek_exact(target);
  }
  DocId doc() const override { return required_->doc(); }
  std::uint32_t size_hint() const override { return required_->size_hint(); }
  std::uint64_t cost() const override { return required_->cost(); }
  Score score() override;

 private:
  std::optional<Score> cached_;
  ScorerPtr required_;
  ScorerPtr optional_;
  ScoreCombiner combiner_;
};

}  // namespace textrix
