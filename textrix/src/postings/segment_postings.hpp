// `SegmentPostings`: the postings cursor of one term in one segment: a block cursor plus the index
// of the current document inside the block, with the document-cursor operations, the current
// term frequency and the current document's positions.
//
// A fresh cursor stands on the term's first document; it only moves forward and ends on
// TERMINATED, where advancing keeps it. Term frequencies read 1 whenever they are not read (fields
// without them, terms written without them). Targets of `seek` must not exceed TERMINATED.
// Corrupt blocks end the cursor early with `error()` set (see BlockSegmentPostings).
// Owned by one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/postings/block_segment_postings.hpp"
#include "textrix/src/postings/position_reader.hpp"
#include "textrix/src/postings/running_sum.hpp"

namespace textrix {

// The positions of one document read one at a time, each plus a shift, straight from the
// decoded blocks of the term's positions (no copy), so that a reader can stop as soon as it
// knows enough. Valid while its cursor stays on the document.
class PositionStream {
 public:
  PositionStream() = default;
  // Calls visit(run) with the positions in order, a run at a time (at most 128 positions, summed
  // into `scratch`; a run is valid until the next one), until `visit` returns false or the
  // positions end. False on a read failure (then `visit` may have seen only some of them).
  template <class Visit>
  bool for_each_run(std::span<std::uint32_t, POSTINGS_BLOCK_LEN> scratch, Visit&& visit) {
    for (;;) {
      if (values_.empty() && !refill()) return !failed_;
      const std::size_t n = values_.size();
      running_ = running_sum(values_.data(), n, running_, scratch.data());
      values_ = {};
      if (!visit(std::span<const std::uint32_t>(scratch.data(), n))) return true;
    }
  }
  // Writes every position not read yet to out[0 .. remaining()). False on a read failure.
  bool read_into(std::uint32_t* out) {
    for (;;) {
      if (values_.empty() && !refill()) return !failed_;
      running_ = running_sum(values_.data(), values_.size(), running_, out);
      out += values_.size();
      values_ = {};
    }
  }
  // Positions not read yet.
  std::uint32_t remaining() const { return static_cast<std::uint32_t>(values_.size()) + unread_; }
  bool failed() const { return failed_; }

 private:
  friend class SegmentPostings;
  PositionStream(PositionReader* reader, std::uint64_t index, std::uint32_t count, std::uint32_t shift)
      : reader_(reader), index_(index), unread_(count), running_(shift) {}
  bool refill() {
    if (unread_ == 0 || failed_) return false;
    auto values = reader_->values_from(index_);
    if (!values) {
      failed_ = true;
      unread_ = 0;
      return false;
    }
    values_ = values->first(std::min<std::size_t>(values->size(), unread_));
    index_ += values_.size();
    unread_ -= static_cast<std::uint32_t>(values_.size());
    return true;
  }

  PositionReader* reader_ = nullptr;
  std::uint64_t index_ = 0;   // of the first value not yet in `values_`
  std::uint32_t unread_ = 0;  // values of the document not yet in `values_`
  std::uint32_t running_ = 0;
  std::span<const std::uint32_t> values_;  // decoded, not yet read
  bool failed_ = false;
};

class SegmentPostings {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  DocId doc() const { return block_.doc(cursor_); }
  std::uint32_t term_freq() const { return block_.freq(cursor_); }

  DocId advance() {
    if (cursor_ == POSTINGS_BLOCK_LEN - 1) {
      block_.advance();
      cursor_ = 0;
    } else {
      ++cursor_;
    }
    return doc();
  }

  // Moves to the first document not below `target` and returns it; a target at or below the
  // current document leaves the cursor where it is.
  DocId seek(DocId target);

  struct SeekProbe {
    bool found = false;
    DocId lower_bound = 0;  // the document reached (or the target, for targets >= TERMINATED)
  };
  // A target of TERMINATED or more answers not-found without moving; else `seek`, then found when
  // the document equals the target.
  SeekProbe seek_probe(DocId target);

  // Writes the current and following documents (at most 64, stopping at TERMINATED), advancing
  // after each one written; returns the number written.
  std::size_t fill_buffer(std::array<DocId, 64>& buffer);
  // seek(min); then sets bit (doc - min) of the 1,024-bit window for each document below
  // min + 1024 and advances; returns the first document not below min + 1024, or TERMINATED.
  DocId fill_bit_block(DocId min, std::array<std::uint64_t, 16>& words);

  // Counts, from the current document to the end, the documents alive in `alive` (consumes the
  // cursor). A document beyond the set is DataCorruption (the set covers every document of the
  // segment, so only corrupt postings reach it).
  TextrixResult<std::uint32_t> count(const AliveBitSet& alive);
  // Counts the current and all following documents (consumes the cursor).
  std::uint32_t count_all();
  // `count` on a copy of the cursor; this cursor does not move.
  TextrixResult<std::uint32_t> live_doc_freq(const AliveBitSet& alive) const;

  std::uint32_t size_hint() const { return block_.doc_freq(); }
  std::uint64_t cost() const { return block_.doc_freq(); }

  // Appends the current document's positions, each plus `offset`, to `out` (nothing when the
  // cursor has no positions). Errors: corrupt or exhausted positions data.
  TextrixResult<void> positions_shifted(std::uint32_t offset, std::vector<std::uint32_t>& out);
  // The same into `out`, which holds exactly `term_freq()` values (for callers that keep their own
  // uninitialised buffers). With no positions `out` is left as it is.
  TextrixResult<void> positions_shifted_into(std::uint32_t offset, std::span<std::uint32_t> out);
  // The current document's positions as a stream, each plus `shift` (an empty stream when the
  // cursor has no positions, or a failed one for corrupt counts).
  PositionStream position_stream(std::uint32_t shift);
  // Where the current document's positions start in the term's positions stream: with its term
  // frequency, what `position_stream_at` needs to read them after the cursor has moved on.
  std::uint64_t position_index() { return position_start(); }
  // The `count` positions from `index` of the term's positions stream, each plus `shift`, read
  // while the cursor stands elsewhere. Reading goes fastest with indexes in increasing order;
  // an earlier one restarts from the term's first block.
  PositionStream position_stream_at(std::uint64_t index, std::uint32_t count, std::uint32_t shift);
  // The positions alone: `out` is replaced.
  TextrixResult<void> positions(std::vector<std::uint32_t>& out) {
    out.clear();
    return positions_shifted(0, out);
  }
  bool has_positions() const { return positions_.has_value(); }

  const BlockSegmentPostings& block_cursor() const { return block_; }
  BlockSegmentPostings& block_cursor() { return block_; }
  const std::optional<TextrixError>& error() const { return block_.error(); }

 private:
  // The index in the term's positions stream of the current document's first position.
  std::uint64_t position_start() {
    const std::uint64_t block_offset = block_.position_offset();
    std::uint64_t start = block_offset;
    std::size_t from = 0;
    if (block_offset == summed_block_offset_ && cursor_ >= summed_cursor_) {
      start = summed_start_;
      from = summed_cursor_;
    }
    for (std::size_t i = from; i < cursor_; ++i) start += block_.freq(i);
    summed_block_offset_ = block_offset;
    summed_cursor_ = cursor_;
    summed_start_ = start;
    return start;
  }

  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  std::size_t cursor_ = 0;  // index of the current document in the block, 0..127
  // The running position index of the last document whose positions were read: the block's
  // position offset it was found in, its cursor and the index. A later document of the same block
  // sums the frequencies from there instead of from the block's start.
  std::uint64_t summed_block_offset_ = ~std::uint64_t{0};
  std::size_t summed_cursor_ = 0;
  std::uint64_t summed_start_ = 0;
};

}  // namespace textrix
