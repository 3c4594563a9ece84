#include "textrix/src/search/top_score_heap.hpp"

#include <algorithm>

namespace textrix {
namespace {

// Heap order: a is weaker than b.
bool weaker(const std::pair<Score, DocId>& a, const std::pair<Score, DocId>& b) {
  if (a.first < b.first) return true;
  if (a.first > b.first) return false;
  return a.second > b.second;
}

}  // namespace

TopScoreHeap::TopScoreHeap(std::size_t capacity, std::size_t reserve) : capacity_(capacity) {
  entries_.reserve(std::min(capacity, reserve));
}

void TopScoreHeap::push(DocId doc, Score score) {
  if (entries_.size() < capacity_) {
    entries_.emplace_back(score, doc);
    std::size_t i = entries_.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!weaker(entries_[i], entries_[parent])) break;
      std::swap(entries_[i], entries_[parent]);
      i = parent;
    }
    if (entries_.size() == capacity_) threshold_ = entries_[0].first;
    return;
  }
  // Taken when it ranks before the weakest entry: a higher score, or the same score and a lower
  // document. In a walk in document order a tie is a later document and stays out; a weight that
  // hands documents over in another order (a phrase tests its likeliest ones first) still ends
  // with the same hits.
  if (!weaker(entries_[0], {score, doc})) return;
  entries_[0] = {score, doc};
  std::size_t i = 0;
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    if (l >= entries_.size()) break;
    std::size_t child = l;
    if (r < entries_.size() && weaker(entries_[r], entries_[l])) child = r;
    if (!weaker(entries_[child], entries_[i])) break;
    std::swap(entries_[i], entries_[child]);
    i = child;
  }
  threshold_ = entries_[0].first;
}

}  // namespace textrix
