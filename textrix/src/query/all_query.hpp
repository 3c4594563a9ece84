// `AllQuery` matches every document of every segment (deleted ones are the collector's
// business); `EmptyQuery` matches nothing. Both carry no data; their weights work with any
// `ScoringMode`. `BoostScorer` multiplies an inner scorer's score by a boost.
#pragma once

#include "textrix/src/query/query.hpp"

namespace textrix {

// Every id from 0 to max_doc - 1, scoring 1.0.
class AllScorer final : public Scorer {
 public:
  explicit AllScorer(std::uint32_t max_doc) : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}
  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override {
    if (target >= TERMINATED) return SeekExactResult::miss(target);
    return seek(target) == target ? SeekExactResult::hit() : SeekExactResult::miss(doc_);
  }
  std::size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  Score score() override { return 1.0f; }

 private:
  DocId doc_;
  std::uint32_t max_doc_;
};

class BoostScorer final : public Scorer {
 public:
  BoostScorer(ScorerPtr inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}
  DocId advance() override { return inner_->advance(); }
  DocId seek(DocId target) override { return inner_->seek(target); }
  SeekExactResult seek_exact(DocId target) override { return inner_->seek_exact(target); }
  std::size_t fill_buffer(DocBuffer& buffer) override { return inner_->fill_buffer(buffer); }
  DocId doc() const override { return inner_->doc(); }
  std::uint32_t size_hint() const override { return inner_->size_hint(); }
  std::uint64_t cost() const override { return inner_->cost(); }
  DocId fill_bitset_block(DocId base, BitBlock& block) override {
    return inner_->fill_bitset_block(base, block);
  }
  std::uint32_t count(const AliveBitSet& alive) override { return inner_->count(alive); }
  std::uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
  Score score() override { return inner_->score() * boost_; }

 private:
  ScorerPtr inner_;
  Score boost_;
};

// No documents: `doc` is TERMINATED from the start.
class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId doc() const override { return TERMINATED; }
  std::uint32_t size_hint() const override { return 0; }
  Score score() override { return 0.0f; }
};

class AllWeight final : public Weight {
 public:
  // A bare AllScorer with boost 1.0; else wrapped in a BoostScorer (a NaN boost counts as other).
  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override;
  // "AllQuery" with value 1.0 for any id below max_doc, deleted or not.
  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // The alive ids below max_doc (max_doc without deletes).
  TextrixResult<std::uint32_t> count(const SegmentReader& reader) const override;
};

class EmptyWeight final : public Weight {
 public:
  TextrixResult<ScorerPtr> scorer(const SegmentReader&, Score) const override {
    return ScorerPtr(std::make_unique<EmptyScorer>());
  }
  TextrixResult<Explanation> explain(const SegmentReader&, DocId doc) const override {
    return fail(does_not_match(doc));
  }
  TextrixResult<std::uint32_t> count(const SegmentReader&) const override { return 0u; }
};

class AllQuery final : public Query {
 public:
  QueryPtr box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug() const override { return "AllQuery"; }
  TextrixResult<WeightPtr> weight(const ScoringMode&) const override {
    return WeightPtr(std::make_unique<AllWeight>());
  }
};

class EmptyQuery final : public Query {
 public:
  QueryPtr box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug() const override { return "EmptyQuery"; }
  TextrixResult<WeightPtr> weight(const ScoringMode&) const override {
    return WeightPtr(std::make_unique<EmptyWeight>());
  }
  // Never matches: InvalidArgument "Document #({doc}) does not match".
  TextrixResult<Explanation> explain(const Bm25Statistics&, SegmentReaders, const Schema&,
                                     DocAddress address) const override {
    return fail(does_not_match(address.doc_id));
  }
  TextrixResult<std::uint64_t> count(SegmentReaders, const Schema&) const override {
    return std::uint64_t{0};
  }
};

}  // namespace textrix
