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

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/postings/block_segment_postings.hpp"
#include "textrix/src/postings/position_reader.hpp"

namespace textrix {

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
