/*
 * Merges several scorers into one ascending stream of documents, a window of bits at a time.
 * fill_window drains each cursor up to the window's end, so afterwards bits_ and scores_ are the
 * only record of those documents and the cursors stand past them. take_next clears a document's
 * bit and score slot as it hands the document out, which leaves doc_ and score_ to hold the
 * current one. A refill relies on both arrays being all zero.
 */
#include "textrix/src/query/buffered_union.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace textrix {

// Treats the cursors as independent and scales each size by 0.8: with 100 documents and sizes 50
// and 50, each factor is 0.6, p is 0.36 and the estimate is 64.
std::uint32_t union_size_estimate(const std::vector<std::uint32_t>& sizes, std::uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  double p = 1.0;
  for (std::uint32_t s : sizes) p = p * (static_cast<double>(s) / num_docs * (-0.8) + 1.0);
  const double e = std::round((1.0 - p) * num_docs);
  const double r = std::isnan(e) ? num_docs : std::min(e, static_cast<double>(num_docs));
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

BufferedUnion::BufferedUnion(std::vector<ScorerPtr> cursors, ScoreCombiner combiner, std::uint32_t num_docs)
    : cursors_(std::move(cursors)), combiner_(combiner), num_docs_(num_docs) {
  if (combiner_ == ScoreCombiner::Sum) {
    scores_ = std::make_unique<std::array<Score, kWindowDocs>>();
    scores_->fill(0.0f);
  }
  drop_finished();
  if (!fill_window()) {
    doc_ = TERMINATED;
    return;
  }
  take_next(true);
}

void BufferedUnion::drop_finished() {
  std::erase_if(cursors_, [](const ScorerPtr& c) { return c->doc() >= TERMINATED; });
}

bool BufferedUnion::fill_window() {
  if (cursors_.empty()) return false;
  DocId m = TERMINATED;
  for (const auto& c : cursors_) m = std::min(m, c->doc());
  offset_ = m;
  cursor_ = 0;
  doc_ = m;
  // 64-bit end: a window near the top of the id range must not wrap.
  const std::uint64_t end = std::uint64_t{m} + kWindowDocs;
  for (auto& c : cursors_) {
    // Each cursor stops on its first document at or past the end, ready for the next window. With
    // m at 100, document 230 has delta 130 and sets bit 2 of word 2.
    for (DocId d = c->doc(); d < end && d < TERMINATED; d = c->advance()) {
      const DocId delta = d - m;
      bits_[delta / 64] |= std::uint64_t{1} << (delta % 64);
      if (scores_) (*scores_)[delta] = c->score() + (*scores_)[delta];
    }
  }
  drop_finished();
  return true;
}

bool BufferedUnion::take_next(bool read_score) {
  for (;;) {
    while (cursor_ < kWindowWords) {
      std::uint64_t& word = bits_[cursor_];
      if (word != 0) {
        const int bit = std::countr_zero(word);
        word &= word - 1;
        const DocId delta = static_cast<DocId>(cursor_ * 64 + bit);
        doc_ = offset_ + delta;
        if (scores_) {
          // Bulk reads skip the score, but the slot is zeroed either way, because the next window
          // adds onto it.
          if (read_score) score_ = (*scores_)[delta];
          (*scores_)[delta] = 0.0f;
        } else {
          score_ = 1.0f;
        }
        return true;
      }
      ++cursor_;
    }
    if (!fill_window()) {
      doc_ = TERMINATED;
      return false;
    }
  }
}

DocId BufferedUnion::advance() {
  if (doc_ >= TERMINATED) return doc_;
  take_next(true);
  return doc_;
}

DocId BufferedUnion::seek(DocId target) {
  if (doc_ >= target) return doc_;
  // doc_ is at or past offset_ and target is past doc_, so this cannot wrap. With offset_ 1000 and
  // target 1200 the gap is 200: words 0 to 2 are wiped whole, and the loop then passes over any
  // documents at deltas 192 to 199 in word 3.
  const DocId gap = target - offset_;
  if (gap < kWindowDocs) {
    const std::size_t w = gap / 64;
    for (std::size_t i = cursor_; i < w; ++i) {
      bits_[i] = 0;
      if (scores_) std::fill_n(scores_->begin() + i * 64, 64, 0.0f);
    }
    cursor_ = std::max(cursor_, w);
    while (doc_ < target) {
      if (!take_next(true)) return doc_;
    }
    return doc_;
  }
  bits_.fill(0);
  if (scores_) scores_->fill(0.0f);
  for (auto& c : cursors_) {
    if (c->doc() < target) c->seek(target);
  }
  drop_finished();
  if (!fill_window()) {
    doc_ = TERMINATED;
    return doc_;
  }
  take_next(true);
  return doc_;
}

std::size_t BufferedUnion::fill_buffer(DocBuffer& buffer) {
  if (doc_ >= TERMINATED) return 0;
  std::size_t n = 0;
  buffer[n++] = doc_;
  while (n < kDocBufferLen) {
    if (!take_next(false)) return n;
    buffer[n++] = doc_;
  }
  // The next document becomes current, not yet stored.
  take_next(false);
  return n;
}

std::uint32_t BufferedUnion::size_hint() const {
  std::vector<std::uint32_t> sizes;
  for (const auto& c : cursors_) sizes.push_back(c->size_hint());
  return union_size_estimate(sizes, num_docs_);
}

std::uint64_t BufferedUnion::cost() const {
  std::uint64_t sum = 0;
  for (const auto& c : cursors_) sum += c->cost();
  return sum;
}

std::uint32_t BufferedUnion::count_including_deleted() {
  if (doc_ >= TERMINATED) return 0;
  // The current document has already lost its bit, so it is counted by hand.
  std::uint32_t count = 1;
  for (std::size_t w = cursor_; w < kWindowWords; ++w) count += std::popcount(bits_[w]);
  for (;;) {
    // popcount leaves the bits set, so they are wiped before the next window is marked.
    bits_.fill(0);
    if (scores_) scores_->fill(0.0f);
    if (!fill_window()) break;
    for (std::uint64_t word : bits_) count += std::popcount(word);
  }
  bits_.fill(0);
  cursor_ = kWindowWords;
  doc_ = TERMINATED;
  return count;
}

}  // namespace textrix
