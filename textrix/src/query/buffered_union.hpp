// `BufferedUnion`: the documents on which at least one sub-cursor stands. Instead of a heap per
// document it runs each sub-cursor through a window of 4,096 documents at a time, marking bits and
// adding scores into per-position slots in sub-cursor order, then yields documents by scanning the
// window words for their lowest set bit.
//
// `ScoreCombiner` decides a document's score: the sum of the sub-scores (taken in list order from
// 0.0) or 1.0 for every document. One segment, one thread.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "textrix/src/query/doc_set.hpp"

namespace textrix {

enum class ScoreCombiner : std::uint8_t { Sum, Unit };

class BufferedUnion final : public Scorer {
 public:
  static constexpr std::size_t kWindowWords = 64;
  static constexpr DocId kWindowDocs = 4096;

  // Finished sub-cursors are dropped; the union stands on its first document.
  BufferedUnion(std::vector<ScorerPtr> cursors, ScoreCombiner combiner, std::uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override {
    if (target >= TERMINATED) return SeekExactResult::miss(target);
    return seek(target) == target ? SeekExactResult::hit() : SeekExactResult::miss(doc_);
  }
  std::size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  std::uint32_t count_including_deleted() override;
  Score score() override { return score_; }

 private:
  bool fill_window();
  // Takes the next document out of the window, refilling as needed; false at the end.
  bool take_next(bool read_score);
  void drop_finished();

  std::vector<ScorerPtr> cursors_;
  ScoreCombiner combiner_;
  std::array<std::uint64_t, kWindowWords> bits_{};
  std::unique_ptr<std::array<Score, kWindowDocs>> scores_;  // Sum only
  std::size_t cursor_ = kWindowWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;
  std::uint32_t num_docs_;
};

// The union size estimate of cursors of the given sizes.
std::uint32_t union_size_estimate(const std::vector<std::uint32_t>& sizes, std::uint32_t num_docs);

}  // namespace textrix
