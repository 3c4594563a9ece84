// `SegmentWriter`: turns the documents one indexing worker receives into one new segment. While
// documents arrive everything stays in memory (terms and postings in arenas, one field-norm byte
// per document and field, fast-field columns, the current store block, custom plugin state);
// `finalize` writes the component files.
//
// Files are opened at creation, in order: ".fieldnorm", ".term", ".idx", ".pos", ".fast", then
// ".store" (or ".store.temp" for an index sorted by a field, rewritten into ".store" at the end).
// Documents keep the order in which they were added, unless the index is sorted by a field: then
// `finalize` writes every component (and returns the opstamps) in the order of that field's first
// fast value (documents without one first when ascending, last when descending; ties keep the
// order of addition; a field no document filled keeps the order of addition). A writer belongs to one thread;
// a writer dropped without `finalize` leaves partial files that no segment meta names (garbage collection
// removes them).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/schema/default_document.hpp"

namespace textrix {

// The smallest per-thread budget a segment writer accepts.
inline constexpr std::uint64_t kMinSegmentWriterBudget = 24579;

struct AddOperation {
  std::uint64_t opstamp = 0;
  DefaultDocument document;
};

class SegmentWriter {
 public:
  // Errors, in the order checked: SchemaError "Error getting tokenizer for field: {}";
  // OpenWriteError for ".fieldnorm"; InvalidArgument "per thread memory budget (={}) is too
  // small. Raise the memory budget or lower the number of threads." below kMinSegmentWriterBudget;
  // OpenWriteError for the other files; the fast-field writer's tokenizer error; IoError when the
  // store writer cannot start; a custom plugin's `new_writer` error.
  static TextrixResult<std::unique_ptr<SegmentWriter>> for_segment(std::uint64_t memory_budget,
                                                                   const Segment& segment);
  ~SegmentWriter();

  // Indexes, stores and records one document as id `max_doc()`. Errors: SchemaError "Expected a
  // {type} for field {name}" for a value of the wrong kind in an indexed non-text field; the
  // fast-field writer's and plugins' errors; InternalError for store failures. After an error the
  // writer must be dropped.
  TextrixResult<void> add_document(const AddOperation& op);
  // Bytes held in memory: the bytes written into the arenas (not their pages), the term table,
  // field norms, fast columns, the store's block and the blocks waiting for its compressor,
  // plugins.
  std::uint64_t mem_usage() const;
  std::uint32_t max_doc() const;
  // Writes every component and returns the documents' opstamps in document order.
  // Errors: InvalidArgument when `manual_doc_id_mapping` is set; InvalidArgument "field to sort
  // index by not found: {}" for a sort field the schema lacks; the first write error.
  static TextrixResult<std::vector<std::uint64_t>> finalize(std::unique_ptr<SegmentWriter> writer);

  struct Rep;

 private:
  explicit SegmentWriter(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// The initial term-table slots for a budget: the largest 2^k (10 <= k <= 19) with
// 8 * 2^k < budget / 3.
std::size_t term_table_capacity(std::uint64_t memory_budget);

}  // namespace textrix
