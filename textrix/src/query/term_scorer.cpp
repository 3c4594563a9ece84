#include "textrix/src/query/term_scorer.hpp"

#include <algorithm>
#include <cmath>

namespace textrix {

std::uint32_t TermScorer::count(const AliveBitSet& alive) {
  const std::uint64_t covered = alive.bit_set().max_value();
  std::uint32_t n = 0;
  // Documents beyond the alive set (only corrupt postings have them) count as deleted.
  for (DocId d = doc(); d != TERMINATED; d = advance()) n += (d < covered && alive.is_alive(d)) ? 1 : 0;
  return n;
}

void TermScorer::for_each(const std::function<void(DocId, Score)>& callback) {
  for (DocId d = doc(); d != TERMINATED; d = advance()) callback(d, score());
}

Score TermScorer::block_max_score() {
  BlockSegmentPostings& block = postings_.block_cursor();
  if (block.block_max_score_cache) return *block.block_max_score_cache;
  const BlockInfo& info = block.block_info();
  if (info.bit_packed) {
    // A block written without block-max information records (0, 0): no bound is known, so the
    // term's maximum stands in rather than a 0 that would skip every document of the block.
    if (info.block_max_tf == 0) return max_score();
    const Score recorded = weight_.score(info.block_max_fieldnorm_id, info.block_max_tf);
    if (block_max_ratio_ >= 1.0f) {
      block.block_max_score_cache = recorded;
      return recorded;
    }
    // The recorded pair is the block's best under the writer's average field length. Under a
    // larger search average every length factor shrinks by at most the ratio r of the two
    // averages, so tf / (tf + c) <= v / (v + r (1 - v)) with v the recorded pair's value (taken
    // under the search's factors, which only loosens the bound); one ulp up
    // covers the rounding of this bound.
    const float f = info.block_max_tf == 0xFFFFFFFFu ? 4294967295.0f : static_cast<float>(info.block_max_tf);
    const float c = weight_.cache()[info.block_max_fieldnorm_id];
    const float v = f / (c + f);
    const float bound = v / (v + block_max_ratio_ * (1.0f - v)) * weight_.multiplier();
    const Score widened = std::nextafter(std::max(bound, recorded), std::numeric_limits<float>::infinity());
    block.block_max_score_cache = widened;
    return widened;
  }
  if (!block.loaded()) return max_score();
  Score best = 0.0f;
  const std::size_t n = block.block_len();
  for (std::size_t i = 0; i < n; ++i) {
    const Score s = weight_.score(fieldnorms_.fieldnorm_id(block.doc(i)), block.freq(i));
    if (s > best) best = s;  // a NaN never replaces the running maximum
  }
  block.block_max_score_cache = best;
  return best;
}

}  // namespace textrix
