// Postings recorders: the fixed-size record a term keeps in the term index while a segment is
// built, with its postings appended as engine VInts to an `ExpUnrolledLinkedList` in the postings
// arena.
//
// Byte streams (d = document ids of the term, in increasing order):
//   BasicRecorder     VInt(d1), VInt(d2 - d1), ...
//   FreqRecorder      VInt(d1), VInt(tf1), VInt(d2 - d1), VInt(tf2), ..., VInt(dn - dn-1); the last
//                     document's tf stays in the record (current_tf)
//   PositionRecorder  VInt(d1), VInt(p + 1) per occurrence; each later document starts with 0x80
//                     (VInt 0, which no position + 1 can be), VInt(d - previous d), its positions
// Records are plain structs copied in and out of the arena (20, 28 and 24 bytes).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/src/fieldnorm/doc_id_remap.hpp"
#include "textrix/src/postings/doc_id.hpp"
#include "textrix/src/postings/field_serializer.hpp"
#include "textrix/stacker/exp_unrolled_linked_list.hpp"
#include "textrix/stacker/memory_arena.hpp"

namespace textrix {

enum class RecorderKind : std::uint8_t { Basic, Freq, Position };

struct BasicRecorder {
  ExpUnrolledLinkedList list;
  DocId current_doc = 0;
};

struct FreqRecorder {
  ExpUnrolledLinkedList list;
  DocId current_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t term_doc_freq = 0;
};

struct PositionRecorder {
  ExpUnrolledLinkedList list;
  DocId current_doc = 0;
  std::uint32_t term_doc_freq = 0;
};

static_assert(std::is_trivially_copyable_v<BasicRecorder> && sizeof(BasicRecorder) == 20);
static_assert(std::is_trivially_copyable_v<FreqRecorder> && sizeof(FreqRecorder) == 28);
static_assert(std::is_trivially_copyable_v<PositionRecorder> && sizeof(PositionRecorder) == 24);

// Records one occurrence at `position` in `doc` (documents arrive in increasing order). `fresh`:
// the record was just created for a new term.
void record_occurrence(BasicRecorder& r, bool fresh, DocId doc, std::uint32_t position, MemoryArena& arena);
void record_occurrence(FreqRecorder& r, bool fresh, DocId doc, std::uint32_t position, MemoryArena& arena);
void record_occurrence(PositionRecorder& r, bool fresh, DocId doc, std::uint32_t position,
                       MemoryArena& arena);

// Reusable buffers for serializing recorders, cleared per term.
struct RecorderBuffers {
  std::vector<std::uint8_t> bytes;
  std::vector<DocId> docs;
  std::vector<std::pair<DocId, std::uint32_t>> doc_tfs;
  std::vector<std::uint32_t> deltas;
  std::vector<std::pair<DocId, std::pair<std::size_t, std::size_t>>> doc_ranges;
};

// Writes the term of the record at `value_addr` (in `term_index_arena`) through `serializer`:
// `new_term`, every document, `close_term`. With a remap the documents come out in increasing
// new id order with their own frequencies and positions. Fatal: a document outside the remap.
std::expected<void, IoError> serialize_recorder_term(RecorderKind kind, std::span<const std::uint8_t> key,
                                                     Addr value_addr, const MemoryArena& term_index_arena,
                                                     const MemoryArena& postings_arena,
                                                     const std::optional<DocIdRemap>& remap,
                                                     FieldSerializer& serializer, RecorderBuffers& buffers);

}  // namespace textrix
