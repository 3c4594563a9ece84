// Block-max WAND: the top-k loops over term scorers. Each hands to the callback, in ascending
// document order, every document whose score is strictly above the current threshold and takes
// the callback's answer as the new threshold; whole postings blocks whose best possible score
// cannot beat the threshold are passed over using the skip data alone.
//
// The scorers are consumed. Scores handed over are bit for bit those of the exhaustive loops: the
// union adds the scores of the terms on a document in list order from -0.0, the intersection adds
// the lead's score and then each follower's.
#pragma once

#include "textrix/src/query/scorer_plan.hpp"
#include "textrix/src/query/weight.hpp"

namespace textrix {

// A union of term scorers (a document's score: the sum over the terms it holds).
void block_wand_union(TermScorers scorers, Score threshold, const PruningCallback& callback);
// One term scorer.
void block_wand_step(TermScorer& scorer, Score threshold, const PruningCallback& callback);
// An intersection of two or more term scorers (fewer: nothing is called).
void block_wand_intersection(TermScorers scorers, Score threshold, const PruningCallback& callback);

}  // namespace textrix
