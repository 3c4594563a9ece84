/*
 * Supplies the searcher-wide defaults of a query: each compiles one weight, applies it to the
 * segment readers it was given, and stops at the first error.
 */
#include "textrix/src/query/query.hpp"

#include <fmt/format.h>

#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

TextrixResult<Explanation> Query::explain(const Bm25Statistics& statistics, SegmentReaders readers,
                                          const Schema& schema, DocAddress address) const {
  auto w = weight(ScoringMode::enabled(schema, statistics));
  if (!w) return fail(w.error());
  // Tested after the weight is built, so a query that cannot compile reports its own error even
  // when the ordinal is out of range too.
  if (address.segment_ord >= readers.size()) {
    return fail(TextrixError::invalid_argument(
        fmt::format("segment ordinal {} of {} segments", address.segment_ord, readers.size())));
  }
  return (*w)->explain(*readers[address.segment_ord], address.doc_id);
}

TextrixResult<std::uint64_t> Query::count(SegmentReaders readers, const Schema& schema) const {
  auto w = weight(ScoringMode::disabled(schema));
  if (!w) return fail(w.error());
  std::uint64_t total = 0;
  for (const auto& reader : readers) {
    auto n = (*w)->count(*reader);
    if (!n) return fail(n.error());
    total += *n;
  }
  return total;
}

}  // namespace textrix
