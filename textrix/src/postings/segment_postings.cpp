#include "textrix/src/postings/segment_postings.hpp"

#include <fmt/format.h>

namespace textrix {

DocId SegmentPostings::seek(DocId target) {
  if (doc() >= target) return doc();
  // The next two slots first: cursors are often moved by small steps (one list walked through a
  // slightly longer one), and that costs no search.
  if (cursor_ + 2 < POSTINGS_BLOCK_LEN) {
    if (block_.doc(cursor_ + 1) >= target) return block_.doc(++cursor_);
    if (block_.doc(cursor_ + 2) >= target) return block_.doc(cursor_ += 2);
  } else if (cursor_ + 1 < POSTINGS_BLOCK_LEN && block_.doc(cursor_ + 1) >= target) {
    return block_.doc(++cursor_);
  }
  cursor_ = block_.seek(target);
  return doc();
}

SegmentPostings::SeekProbe SegmentPostings::seek_probe(DocId target) {
  if (target >= TERMINATED) return SeekProbe{false, target};
  const DocId reached = seek(target);
  return SeekProbe{reached == target, reached};
}

std::size_t SegmentPostings::fill_buffer(std::array<DocId, 64>& buffer) {
  std::size_t n = 0;
  for (DocId d = doc(); d != TERMINATED && n < buffer.size(); d = advance()) buffer[n++] = d;
  return n;
}

DocId SegmentPostings::fill_bit_block(DocId min, std::array<std::uint64_t, 16>& words) {
  DocId d = seek(min);
  const std::uint64_t end = std::uint64_t{min} + 1024;
  while (d != TERMINATED && d < end) {
    // Documents ascend, so d >= min; the check keeps corrupt postings from writing outside the
    // window.
    if (d >= min) {
      const std::uint32_t bit = d - min;
      words[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    d = advance();
  }
  return d;
}

TextrixResult<std::uint32_t> SegmentPostings::count(const AliveBitSet& alive) {
  std::uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) {
    if (d >= alive.bit_set().max_value()) {
      return fail(TextrixError::corruption(fmt::format("document {} beyond the {} documents of the alive set",
                                                       d, alive.bit_set().max_value())));
    }
    n += alive.is_alive(d) ? 1 : 0;
  }
  return n;
}

std::uint32_t SegmentPostings::count_all() {
  std::uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

TextrixResult<std::uint32_t> SegmentPostings::live_doc_freq(const AliveBitSet& alive) const {
  SegmentPostings copy = *this;
  return copy.count(alive);
}

TextrixResult<void> SegmentPostings::positions_shifted(std::uint32_t offset,
                                                       std::vector<std::uint32_t>& out) {
  if (!positions_) return {};
  const std::size_t first = out.size();
  out.resize(first + term_freq(), 0);
  if (auto r =
          positions_shifted_into(offset, std::span<std::uint32_t>(out.data() + first, out.size() - first));
      !r) {
    out.resize(first);
    return r;
  }
  return {};
}

PositionStream SegmentPostings::position_stream(std::uint32_t shift) {
  if (!positions_) return {};
  return position_stream_at(position_start(), term_freq(), shift);
}

PositionStream SegmentPostings::position_stream_at(std::uint64_t index, std::uint32_t count,
                                                   std::uint32_t shift) {
  if (!positions_) return {};
  PositionStream stream(&*positions_, index, count, shift);
  // Counts come from possibly corrupt postings: a range past the term's positions fails at once.
  if (index + count > positions_->max_positions()) {
    stream.unread_ = 0;
    stream.failed_ = true;
  }
  return stream;
}

TextrixResult<void> SegmentPostings::positions_shifted_into(std::uint32_t offset,
                                                            std::span<std::uint32_t> out) {
  if (!positions_) return {};
  const std::uint32_t tf = term_freq();
  const std::uint64_t start = position_start();
  if (start + tf > positions_->max_positions()) {
    return fail(
        TextrixError::corruption(fmt::format("{} positions from index {} in a term that holds at most {}", tf,
                                             start, positions_->max_positions())));
  }
  if (out.size() != tf) {
    return fail(TextrixError::invalid_argument(
        fmt::format("a buffer of {} values for the {} positions of a document", out.size(), tf)));
  }
  if (auto r = positions_->read(start, out); !r) return r;
  // Stored values are deltas within the document: make them a running sum from `offset`.
  std::uint32_t running = offset;
  for (std::uint32_t& v : out) {
    running += v;
    v = running;
  }
  return {};
}

}  // namespace textrix
