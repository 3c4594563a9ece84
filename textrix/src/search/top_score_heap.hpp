// `TopScoreHeap`: one segment's best hits for a top-k search, reporting the score a document must
// beat to enter once it is full.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "textrix/src/query/doc_set.hpp"

namespace textrix {

// The bounded per-segment heap: the root is the weakest entry (lowest score; on equal scores the
// higher document id).
class TopScoreHeap {
 public:
  // `reserve` is the room allocated up front (at most `capacity`).
  TopScoreHeap(std::size_t capacity, std::size_t reserve);
  // Offers one hit; a full heap takes it only when it ranks before the weakest entry (a higher
  // score, or an equal one and a lower document), so the hits kept do not depend on the order in
  // which they are offered.
  void push(DocId doc, Score score);
  // Absent until the heap first holds `capacity` entries; then the root's score.
  std::optional<Score> threshold() const { return threshold_; }
  const std::vector<std::pair<Score, DocId>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Score, DocId>> entries_;
  std::size_t capacity_;
  std::optional<Score> threshold_;
};

}  // namespace textrix
