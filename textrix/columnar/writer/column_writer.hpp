// The recording state of one column while a segment is indexed. States are plain records stored
// as the values of the columnar writer's arena hash maps: they hold arena addresses, never
// pointers, and are copied out, updated and written back.
//
// Every state turns (document, value) pairs into the column's operation log
// (column_operation.hpp) and tracks the cardinality, which only moves up:
//   Full -> Optional when documents are skipped; Full or Optional -> Multivalued when a document
//   gets a second value.
// Documents must be recorded in ascending order; a value for a document below the column's last
// document is a caller error that stops the process (it would otherwise be appended to the last
// document). One indexing thread owns the states and their arena.
#pragma once

#include <cstdint>
#include <span>

#include "textrix/columnar/column_index/cardinality.hpp"
#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/stacker/exp_unrolled_linked_list.hpp"

namespace textrix {
class MemoryArena;
}

namespace textrix::columnar {

struct ColumnWriter {
  std::uint32_t has_last_doc = 0;  // 0 until the first value
  std::uint32_t last_doc = 0;      // the id of the log's last DocStart
  ExpUnrolledLinkedList values;    // the operation log, in the writer's shared arena
  Cardinality cardinality = Cardinality::Full;

  // Appends the DocStart (when `doc` is a new document) and the encoded value `op`.
  void record(std::uint32_t doc, std::span<const std::uint8_t> op, MemoryArena& arena);
  // The cardinality to write for a segment of `num_docs` documents: a column whose values stop
  // before the last document (or that has none) is at least Optional.
  Cardinality final_cardinality(std::uint32_t num_docs) const;
};

// Which numerical type a numerical column's values fit: forced by registration, or dynamic with
// two flags that only go from true to false.
struct CompatibleNumericalTypes {
  std::uint8_t forced = 0;  // 1 when `forced_type` holds
  std::uint8_t forced_type = 0;
  std::uint8_t fits_i64 = 1;
  std::uint8_t fits_u64 = 1;

  bool is_type_accepted(NumericalType type) const;
  // The type the column is written with: the forced type, else I64, U64, F64 in that order.
  NumericalType resolve() const;
  // Clears the flags that `value` rules out (dynamic columns).
  void observe(NumericalValue value);
};

struct NumericalColumnWriter {
  ColumnWriter column;
  CompatibleNumericalTypes types;

  // Stops the process with "Input type forbidden. ..." for a value of another type than a forced
  // column's.
  void record(std::uint32_t doc, NumericalValue value, MemoryArena& arena);
};

struct DictColumnWriter {
  ColumnWriter column;
  std::uint32_t dictionary_id = 0;  // index in the columnar writer's list of dictionaries
  std::uint8_t sort_values_within_row = 0;
};

}  // namespace textrix::columnar
