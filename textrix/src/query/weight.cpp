/*
 * Builds the default weight operations on the virtual `scorer`: each makes a fresh scorer for the
 * segment and walks or queries it. The loops read the current document before they advance, since
 * a new scorer already stands on its first match. The scorer dies with the call, except in
 * scorer_at, which hands it to the caller.
 */
#include "textrix/src/query/weight.hpp"

#include <fmt/format.h>

#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

TextrixError does_not_match(DocId doc) {
  return TextrixError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

TextrixResult<Explanation> explain_constant(const Weight& weight, const SegmentReader& reader, DocId doc,
                                            std::string description) {
  auto s = weight.scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation(std::move(description), 1.0f);
}

TextrixResult<std::pair<SeekExactResult, ScorerPtr>> Weight::scorer_at(const SegmentReader& reader,
                                                                       Score boost, DocId target) const {
  auto s = scorer(reader, boost);
  if (!s) return fail(s.error());
  ScorerPtr sc = std::move(*s);
  const DocId d = sc->doc();
  SeekExactResult r;
  // For target 5, a scorer standing at 5 is a hit and one at 9 is a miss(9). Only one still before
  // 5 gets the seek_exact call, so that call never has a target at or behind the scorer.
  if (d == target) {
    r = SeekExactResult::hit();
  } else if (d > target) {
    r = SeekExactResult::miss(d);
  } else {
    r = sc->seek_exact(target);
  }
  return std::pair(r, std::move(sc));
}

TextrixResult<std::uint32_t> Weight::count(const SegmentReader& reader) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (const auto& alive = reader.alive_bitset()) return (*s)->count(*alive);
  return (*s)->count_including_deleted();
}

TextrixResult<void> Weight::for_each(const SegmentReader& reader, const DocScoreCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  Scorer& sc = **s;
  for (DocId d = sc.doc(); d != TERMINATED; d = sc.advance()) callback(d, sc.score());
  return {};
}

TextrixResult<void> Weight::for_each_no_score(const SegmentReader& reader,
                                              const DocBlockCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  DocBuffer buffer{};
  for (;;) {
    // 130 matches arrive as blocks of 64, 64 and 2; 128 matches as 64, 64 and an empty block that
    // ends the loop. The buffer is reused, so a span holds its documents only during the callback.
    const std::size_t n = (*s)->fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < kDocBufferLen) return {};
  }
}

TextrixResult<void> Weight::for_each_pruning(const SegmentReader& reader, Score threshold,
                                             const PruningCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  Scorer& sc = **s;
  for (DocId d = sc.doc(); d != TERMINATED; d = sc.advance()) {
    const Score score = sc.score();
    // With threshold 1, a score of 1 is not offered but 3 is; if the callback then answers 2.5, a
    // following score of 2 is passed over.
    if (score > threshold) threshold = callback(d, score);
  }
  return {};
}

}  // namespace textrix
