// Applying queued deletes to segments.
//
// A delete removes the documents its query matches that were stamped before it. For a segment a
// worker has just written, per-document opstamps tell older from younger documents
// (`apply_deletes`); for segments the updater holds, every document is older than any pending
// delete (`catch_up_deletes`), which also writes the segment's delete file.
//
// Delete file ("<segment>.<opstamp>.del"): u32 LE max_doc, then ceil(max_doc / 64) u64 LE words of
// the alive bit set (bit i of word w = document 64w + i, set = alive), then the engine footer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "textrix/common/bit_set.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/index/delete_queue.hpp"
#include "textrix/src/index/index.hpp"

namespace textrix {

// One segment known to the segment updater.
struct SegmentEntry {
  SegmentMeta meta;
  DeleteCursor cursor;
  // Survivors of the deletes known when the segment was written; absent when none died.
  std::optional<BitSet> alive;
};

// Clears the bit of every document of `reader` matched by a pending delete up to `target`
// (inclusive) at `cursor`; with `doc_opstamps`, a document stamped at or after a delete survives
// it. Returns whether any matched document counted as deleted. The cursor ends on the first
// delete above `target`. Errors: the delete weight's.
TextrixResult<bool> mark_deleted_docs(BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                      std::optional<std::span<const std::uint64_t>> doc_opstamps,
                                      std::uint64_t target);

// The alive set of a freshly written segment, or nothing when no document died (no pending
// delete, or none matching an older document). `doc_opstamps` is never empty.
TextrixResult<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                                   std::span<const std::uint64_t> doc_opstamps);

// Brings `entry` up to `target`: marks the matching documents and, when more are deleted than
// its meta records, writes a new delete file and gives the entry a new meta. Works on `entry`
// only, so a caller that passes a copy keeps its original untouched when this fails.
// Errors: opening the segment (OpenReadError, IoError, DataCorruption), the delete weights,
// OpenWriteError / IoError writing the delete file.
TextrixResult<void> catch_up_deletes(const Index& index, SegmentEntry& entry, std::uint64_t target);

// The delete file bytes of `alive` (without the footer the directory appends).
std::vector<std::uint8_t> delete_file_bytes(const BitSet& alive);

}  // namespace textrix
