/*
 * Merges sub-scorers through a heap ordered by current document and keeps the documents that
 * enough of them share. Each step pops the entries of one document, adds up their scores, moves
 * them on and pushes them back. The score is therefore ready when `advance` returns, and `score()`
 * only reads it.
 */
#include "textrix/src/query/min_should_match_union.hpp"

#include <algorithm>

namespace textrix {
namespace {

// The standard heap functions keep the largest element in front, so the reversed comparison brings
// the smallest document there.
struct LaterDoc {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.doc > b.doc;
  }
};

}  // namespace

ScorerPtr MinShouldMatchUnion::create(std::vector<ScorerPtr> scorers, ScoreCombiner combiner,
                                      std::size_t minimum) {
  if (scorers.size() == 1) return std::move(scorers.front());
  // The constructor is private, so `std::make_unique` cannot call it.
  return ScorerPtr(new MinShouldMatchUnion(std::move(scorers), combiner, minimum));
}

MinShouldMatchUnion::MinShouldMatchUnion(std::vector<ScorerPtr> scorers, ScoreCombiner combiner,
                                         std::size_t minimum)
    : minimum_(minimum), combiner_(combiner) {
  // Size and cost are the largest of the sub-scorers', fixed once: sub-scorers leave the heap as
  // they finish.
  for (auto& s : scorers) {
    size_hint_ = std::max(size_hint_, s->size_hint());
    cost_ = std::max(cost_, s->cost());
    // Read before the scorer is moved into the heap entry.
    const DocId d = s->doc();
    heap_.push_back({std::move(s), d});
  }
  std::make_heap(heap_.begin(), heap_.end(), LaterDoc{});
  // With fewer sub-scorers than the minimum nothing can match, and `doc_` keeps its initial
  // TERMINATED.
  if (heap_.size() >= minimum_) advance();
}

void MinShouldMatchUnion::push(Entry e) {
  heap_.push_back(std::move(e));
  std::push_heap(heap_.begin(), heap_.end(), LaterDoc{});
}

MinShouldMatchUnion::Entry MinShouldMatchUnion::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), LaterDoc{});
  Entry e = std::move(heap_.back());
  heap_.pop_back();
  return e;
}

// With minimum 2 and the lists {3, 7}, {3, 9} and {7}, the calls yield 3, then 7. Document 9 has
// one match when the heap runs empty, so the next call ends at TERMINATED.
DocId MinShouldMatchUnion::advance() {
  std::size_t matches = 0;
  Score sum = 0.0f;
  while (!heap_.empty()) {
    Entry e = pop();
    if (e.doc >= TERMINATED) continue;  // finished: dropped with its scorer
    if (e.doc != doc_) {
      if (matches >= minimum_) {
        // This entry belongs to a later document; it goes back unmoved for the next call.
        push(std::move(e));
        score_ = combiner_ == ScoreCombiner::Sum ? sum : 1.0f;
        return doc_;
      }
      doc_ = e.doc;
      matches = 0;
      sum = 0.0f;
    }
    ++matches;
    // The score must be taken before the scorer moves off this document.
    sum = e.scorer->score() + sum;
    e.doc = e.scorer->advance();
    push(std::move(e));
  }
  // The heap can run empty right after a document with enough matches; that one is still returned,
  // and the next call ends.
  if (matches < minimum_) doc_ = TERMINATED;
  score_ = combiner_ == ScoreCombiner::Sum ? sum : 1.0f;
  return doc_;
}

std::uint32_t MinShouldMatchUnion::size_hint() const { return size_hint_; }
std::uint64_t MinShouldMatchUnion::cost() const { return cost_; }

}  // namespace textrix
