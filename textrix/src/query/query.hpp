// `Query`: the reusable description of a search. For one search it is compiled into a `Weight`
// (`weight`) under a `ScoringMode`; the weight makes per-segment scorers. Queries are immutable
// once built and may be shared by any number of searches and threads.
//
// The searcher-wide operations take the segment readers of one consistent view of the index (a
// searcher's readers, in segment order) and its schema.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/query/bm25.hpp"
#include "textrix/src/query/weight.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/schema/term.hpp"

namespace textrix {

class Searcher;  // the search side's view of one consistent set of segments

// A document within one set of segment readers, ordered by segment, then id.
struct DocAddress {
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

// Whether a weight must produce meaningful scores. Enabled carries the statistics the scores use
// (the searcher of the search); Disabled carries the schema and, when the search has one, the
// searcher. Borrowed: both outlive the weight's construction.
struct ScoringMode {
  enum class Kind { Enabled, Disabled };
  Kind kind = Kind::Disabled;
  Schema schema = SchemaBuilder{}.build();
  const Searcher* searcher = nullptr;
  const Bm25Statistics* statistics = nullptr;  // Enabled only

  static ScoringMode enabled(Schema schema, const Bm25Statistics& statistics,
                             const Searcher* searcher = nullptr) {
    return {Kind::Enabled, std::move(schema), searcher, &statistics};
  }
  static ScoringMode disabled(Schema schema, const Searcher* searcher = nullptr) {
    return {Kind::Disabled, std::move(schema), searcher, nullptr};
  }
  bool is_scoring_enabled() const { return kind == Kind::Enabled; }
};

// Receives each term of a query and whether positions are needed for it.
using QueryTermsVisitor = std::function<void(const Term&, bool needs_positions)>;

using SegmentReaders = std::span<const std::shared_ptr<SegmentReader>>;

class Query;
using QueryPtr = std::unique_ptr<Query>;

class Query {
 public:
  virtual ~Query() = default;

  // A deep copy.
  virtual QueryPtr box_clone() const = 0;
  // The query's text form (each type gives its own).
  virtual std::string debug() const = 0;
  virtual TextrixResult<WeightPtr> weight(const ScoringMode& mode) const = 0;
  // Default: the weight built with scoring enabled explains `address.doc_id` in its segment. The
  // statistics are those of the searcher the readers belong to. Errors: the weight's; an ordinal
  // at or beyond the number of readers is InvalidArgument (never read past the list).
  virtual TextrixResult<Explanation> explain(const Bm25Statistics& statistics, SegmentReaders readers,
                                             const Schema& schema, DocAddress address) const;
  // Default: the weight built with scoring disabled, summed over the readers' `count`.
  virtual TextrixResult<std::uint64_t> count(SegmentReaders readers, const Schema& schema) const;
  // Default: reports nothing.
  virtual void query_terms(const QueryTermsVisitor& visitor) const {}

  // The concrete type, so that a boxed query can be turned back into it.
  const std::type_info& type_identity() const { return typeid(*this); }
};

}  // namespace textrix
