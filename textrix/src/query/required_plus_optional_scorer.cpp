/*
 * Adds up the score on demand, moving the optional scorer no further than the required document
 * calls for.
 */
#include "textrix/src/query/required_plus_optional_scorer.hpp"

namespace textrix {

Score RequiredPlusOptionalScorer::score() {
  if (cached_) return *cached_;
  const DocId d = required_->doc();
  Score s = 0.0f;
  if (combiner_ == ScoreCombiner::Sum) s = s + required_->score();
  // Tested first so that seek never gets a target behind the cursor.
  if (optional_->doc() <= d && optional_->seek(d) == d && combiner_ == ScoreCombiner::Sum)
    s = s + optional_->score();
  if (combiner_ == ScoreCombiner::Unit) s = 1.0f;
  cached_ = s;
  return s;
}

}  // namespace textrix
