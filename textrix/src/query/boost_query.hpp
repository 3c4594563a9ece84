// `BoostQuery`: multiplies the scores of an inner query by a boost. With scoring disabled its
// weight is the inner weight itself; enabled, a `BoostWeight` that asks the inner weight for
// scorers with its boost folded in and explains as "Boost x{boost} of ...".
#pragma once

#include "textrix/src/query/query.hpp"

namespace textrix {

class BoostWeight final : public Weight {
 public:
  BoostWeight(WeightPtr inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}
  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }
  TextrixResult<std::pair<SeekExactResult, ScorerPtr>> scorer_at(const SegmentReader& reader, Score boost,
                                                                 DocId target) const override {
    return inner_->scorer_at(reader, boost * boost_, target);
  }
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  TextrixResult<std::uint32_t> count(const SegmentReader& reader) const override {
    return inner_->count(reader);
  }

 private:
  WeightPtr inner_;
  Score boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(QueryPtr inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}
  QueryPtr box_clone() const override { return std::make_unique<BoostQuery>(inner_->box_clone(), boost_); }
  // "Boost(query={inner debug}, boost={boost})"
  std::string debug() const override;
  TextrixResult<WeightPtr> weight(const ScoringMode& mode) const override;
  TextrixResult<std::uint64_t> count(SegmentReaders readers, const Schema& schema) const override {
    return inner_->count(readers, schema);
  }
  void query_terms(const QueryTermsVisitor& visitor) const override { inner_->query_terms(visitor); }

 private:
  QueryPtr inner_;
  Score boost_;
};

// The shortest decimal text that reads back as the same float; whole numbers without ".0".
std::string format_score(Score value);

}  // namespace textrix
