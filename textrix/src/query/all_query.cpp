/*
 * Matches all documents of a segment by counting ids from 0 up to max_doc, with no postings read.
 * The weight hands out such a scorer, and its count leaves out deleted documents while the scorer
 * itself does not.
 */
#include "textrix/src/query/all_query.hpp"

#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

DocId AllScorer::advance() {
  if (doc_ == TERMINATED) return doc_;
  doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
  return doc_;
}

DocId AllScorer::seek(DocId target) {
  if (target <= doc_) return doc_;
  doc_ = target < max_doc_ ? target : TERMINATED;
  return doc_;
}

std::size_t AllScorer::fill_buffer(DocBuffer& buffer) {
  if (doc_ == TERMINATED) return 0;
  // A full block of consecutive ids needs no per-id bound test while 65 or more remain.
  if (std::uint64_t{doc_} + kDocBufferLen < max_doc_) {
    for (std::size_t i = 0; i < kDocBufferLen; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += kDocBufferLen;
    return kDocBufferLen;
  }
  std::size_t n = 0;
  for (DocId d = doc_; d < max_doc_; ++d) buffer[n++] = d;
  doc_ = TERMINATED;
  return n;
}

TextrixResult<ScorerPtr> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
  auto all = std::make_unique<AllScorer>(reader.max_doc());
  if (boost == 1.0f) return ScorerPtr(std::move(all));
  return ScorerPtr(std::make_unique<BoostScorer>(std::move(all), boost));
}

TextrixResult<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return fail(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

TextrixResult<std::uint32_t> AllWeight::count(const SegmentReader& reader) const {
  const auto& alive = reader.alive_bitset();
  if (!alive) return reader.max_doc();
  std::uint32_t n = 0;
  for (DocId d = 0; d < reader.max_doc(); ++d) n += alive->is_alive(d) ? 1 : 0;
  return n;
}

}  // namespace textrix
