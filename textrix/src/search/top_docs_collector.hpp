// `TopDocsCollector`: the best-scored hits, best first; equal scores by ascending `DocAddress`.
// Each segment keeps a bounded heap of `limit + offset` hits whose weakest score is handed back to
// the weight's pruning loop as the threshold; the merge cuts a buffer of twice that size back with
// a partial selection whenever it fills, and sorts only the survivors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "textrix/src/query/query.hpp"
#include "textrix/src/search/top_score_heap.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

using ScoredAddress = std::pair<Score, DocAddress>;

class TopDocsCollector {
 public:
  // Errors: InvalidArgument "Limit must be greater than 0" (the limit comes from requests).
  static TextrixResult<TopDocsCollector> with_limit(std::size_t limit);
  // The same collector skipping the `offset` best hits.
  TopDocsCollector and_offset(std::size_t offset) const { return TopDocsCollector(limit_, offset); }

  bool needs_scores() const { return true; }
  // The segment's best `limit + offset` alive hits, in heap order.
  TextrixResult<std::vector<ScoredAddress>> collect_segment(const Weight& weight, std::uint32_t segment_ord,
                                                            const SegmentReader& reader) const;
  // At most `limit` hits, best first, after the `offset` best.
  TextrixResult<std::vector<ScoredAddress>> merge_results(
      std::vector<std::vector<ScoredAddress>> segments) const;

  std::size_t limit() const { return limit_; }
  std::size_t offset() const { return offset_; }
  // limit + offset, saturating: both come from requests.
  std::size_t heap_len() const;

 private:
  TopDocsCollector(std::size_t limit, std::size_t offset) : limit_(limit), offset_(offset) {}

  std::size_t limit_;
  std::size_t offset_;
};

}  // namespace textrix
