// A scorer over a sorted list of documents with optional scores. It supplies only the required
// operations, so the defaults of the cursor interface run on it.
#pragma once

#include <vector>

#include "textrix/src/query/doc_set.hpp"

namespace textrix::test {

class ListScorer final : public Scorer {
 public:
  explicit ListScorer(std::vector<DocId> docs, std::vector<Score> scores = {}, std::uint64_t cost = ~0ull)
      : docs_(std::move(docs)), scores_(std::move(scores)), cost_(cost) {}
  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  std::uint64_t cost() const override { return cost_ == ~0ull ? docs_.size() : cost_; }
  Score score() override { return scores_.empty() ? 1.0f : scores_[pos_]; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  std::uint64_t cost_;
  std::size_t pos_ = 0;
};

inline ScorerPtr list(std::vector<DocId> docs, std::vector<Score> scores = {}) {
  return std::make_unique<ListScorer>(std::move(docs), std::move(scores));
}

inline std::vector<DocId> drain(Scorer& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

}  // namespace textrix::test
