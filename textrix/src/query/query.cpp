#include "textrix/src/query/query.hpp"

#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

TextrixResult<Explanation> Query::explain(const Searcher& searcher, SegmentReaders readers,
                                          const Schema& schema, DocAddress address) const {
  auto w = weight(ScoringMode::enabled(schema, searcher));
  if (!w) return fail(w.error());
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
