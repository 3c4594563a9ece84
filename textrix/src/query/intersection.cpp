/*
 * Intersects scorers by leapfrogging: the cheapest cursor proposes a document, the others confirm
 * it or name a later candidate. `build_intersection` sorts and aligns the scorers first, since the
 * cursor reports the first scorer's document as its own. Counting has a second path that ANDs
 * blocks of bits when the leading cursor is dense.
 */
#include "textrix/src/query/intersection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "textrix/src/query/all_query.hpp"

namespace textrix {

std::uint32_t intersection_size_estimate(const std::vector<std::uint32_t>& sizes, std::uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  double e = sizes[0];
  double smallest = e;
  double factor = 1.3;
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    const double s = sizes[i];
    factor = std::max(factor + (-0.1), 1.0);
    smallest = std::min(smallest, s);
    e = e * (s / static_cast<double>(num_docs) * factor);
  }
  const double r = std::min(std::round(e), smallest);
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

// Starts at the largest current document and restarts the round whenever a scorer lands beyond the
// candidate. With {1, 4, 9} and {2, 4} the candidate is 2, the first scorer moves to 4, and the
// second round settles on 4.
DocId align_first_doc(std::vector<ScorerPtr>& scorers) {
  DocId candidate = 0;
  for (const auto& s : scorers) candidate = std::max(candidate, s->doc());
  for (;;) {
    bool settled = true;
    for (auto& s : scorers) {
      const DocId d = s->seek(candidate);
      if (d > candidate) {
        candidate = d;
        settled = false;
        break;
      }
    }
    if (settled || candidate >= TERMINATED) return candidate;
  }
}

ScorerPtr build_intersection(std::vector<ScorerPtr> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const ScorerPtr& a, const ScorerPtr& b) { return a->cost() < b->cost(); });
  if (align_first_doc(scorers) >= TERMINATED) return std::make_unique<EmptyScorer>();
  return std::make_unique<Intersection>(std::move(scorers), num_docs);
}

Intersection::Intersection(std::vector<ScorerPtr> cursors, std::uint32_t num_docs)
    : cursors_(std::move(cursors)), num_docs_(num_docs) {}

// Returns the first common document at or after `candidate`. If the left cursor stands on 10 and
// another misses with lower bound 17, the left cursor seeks 17 next and the remaining cursors are
// not asked about 10.
DocId Intersection::search_from(DocId candidate) {
  Scorer& left = *cursors_[0];
  while (candidate < TERMINATED) {
    const DocId d = left.seek(candidate);
    if (d >= TERMINATED) return d;
    bool found = true;
    for (std::size_t i = 1; i < cursors_.size(); ++i) {
      const SeekExactResult r = cursors_[i]->seek_exact(d);
      if (!r.found) {
        candidate = r.lower_bound;
        found = false;
        break;
      }
    }
    if (found) return d;
  }
  // A miss ran past the end; the left cursor must follow, because `doc()` reads its position.
  return left.seek(TERMINATED);
}

DocId Intersection::advance() {
  unaligned_ = false;
  // Widened to 64 bits so that adding one cannot wrap before the comparison.
  const std::uint64_t next = std::uint64_t{doc()} + 1;
  if (next >= TERMINATED) return cursors_[0]->seek(TERMINATED);
  return search_from(static_cast<DocId>(next));
}

DocId Intersection::seek(DocId target) {
  if (unaligned_) {
    unaligned_ = false;
    // After a missed probe the left cursor may already be past `target`, so the search starts from
    // whichever is later.
    return search_from(std::max(target, doc()));
  }
  if (target <= doc()) return doc();
  return search_from(target);
}

SeekExactResult Intersection::seek_exact(DocId target) {
  for (auto& c : cursors_) {
    const SeekExactResult r = c->seek_exact(target);
    if (!r.found) {
      unaligned_ = true;
      return r;
    }
  }
  unaligned_ = false;
  return SeekExactResult::hit();
}

std::uint32_t Intersection::size_hint() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(cursors_.size());
  for (const auto& c : cursors_) sizes.push_back(c->size_hint());
  return intersection_size_estimate(sizes, num_docs_);
}

Score Intersection::score() {
  // Negative zero is the neutral element of float addition, so with two cursors the sum of the
  // first two is returned unchanged.
  Score others = -0.0f;
  for (std::size_t i = 2; i < cursors_.size(); ++i) others += cursors_[i]->score();
  return (cursors_[0]->score() + cursors_[1]->score()) + others;
}

// Counts from the current document on and uses up the cursor. The block path is taken when the
// left cursor's hint is at least 1/32 of the documents, for example 100 of 3200; below that,
// stepping is used.
std::uint32_t Intersection::count_including_deleted() {
  Scorer& left = *cursors_[0];
  const std::uint64_t hint = left.size_hint();
  const bool dense = hint * 32 >= num_docs_;
  if (!dense) {
    if (doc() >= TERMINATED) return 0;
    std::uint32_t n = 1;
    while (advance() < TERMINATED) ++n;
    return n;
  }
  DocId start = left.doc();
  if (start >= TERMINATED) return 0;
  std::uint32_t count = 0;
  for (;;) {
    BitBlock acc{};
    DocId next = std::max(left.fill_bitset_block(start, acc), start);
    BitBlock block{};
    next = std::max(next, cursors_[1]->fill_bitset_block(start, block));
    // If the first two blocks share no bit, the other cursors are not read for this block. They
    // catch up when a later block is filled from its own start.
    bool empty = true;
    for (std::size_t w = 0; w < acc.size(); ++w) {
      acc[w] &= block[w];
      empty = empty && acc[w] == 0;
    }
    if (!empty) {
      for (std::size_t i = 2; i < cursors_.size(); ++i) {
        BitBlock other{};
        next = std::max(next, cursors_[i]->fill_bitset_block(start, other));
        for (std::size_t w = 0; w < acc.size(); ++w) acc[w] &= other[w];
      }
      for (std::uint64_t word : acc) count += static_cast<std::uint32_t>(std::popcount(word));
    }
    // The largest position returned by the fills becomes the next start: a common document cannot
    // lie before the next document of any cursor.
    start = next;
    if (start >= TERMINATED) return count;
  }
}

}  // namespace textrix
