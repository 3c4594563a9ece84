// The search loop. A collector decides what a search returns; it offers
//   bool needs_scores() const;
//   TextrixResult<SegmentFruit> collect_segment(const Weight&, std::uint32_t segment_ord,
//                                               const SegmentReader&) const;
//   TextrixResult<Fruit> merge_results(std::vector<SegmentFruit>) const;
// `search` compiles the query once (scores enabled with the searcher as statistics when the
// collector needs them), collects every segment as one executor task and merges the segment
// results in segment order. The first error ends the search; no partial result is returned.
#pragma once

#include <cstdint>
#include <vector>

#include "textrix/src/query/query.hpp"
#include "textrix/src/search/searcher.hpp"

namespace textrix {

template <class C>
auto search_with_executor(const Searcher& searcher, const Query& query, const C& collector,
                          const Executor& executor) -> decltype(collector.merge_results({})) {
  const ScoringMode mode = collector.needs_scores()
                               ? ScoringMode::enabled(searcher.schema(), searcher, &searcher)
                               : ScoringMode::disabled(searcher.schema(), &searcher);
  auto weight = query.weight(mode);
  if (!weight) return fail(weight.error());
  const auto& readers = searcher.segment_readers();
  using SegmentFruit =
      typename decltype(collector.collect_segment(**weight, 0u, *readers.front()))::value_type;
  auto fruits = executor.template map<SegmentFruit>(
      [&](std::size_t i) {
        return collector.collect_segment(**weight, static_cast<std::uint32_t>(i), *readers[i]);
      },
      readers.size());
  if (!fruits) return fail(fruits.error());
  return collector.merge_results(std::move(*fruits));
}

template <class C>
auto search(const Searcher& searcher, const Query& query, const C& collector) {
  return search_with_executor(searcher, query, collector, searcher.executor());
}

}  // namespace textrix
