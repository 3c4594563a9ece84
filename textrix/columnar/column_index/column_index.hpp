// `ColumnIndex`: which rows of a column's values belong to which document. Rows and documents are
// u32; ranges are half-open.
//
//   Empty        no row for any of num_docs documents (built by merges, never read from a file)
//   Full         one value per document, row = document
//   Optional     zero or one value per document; a document's row is its rank (OptionalIndex)
//   Multivalued  zero or more values per document in consecutive rows (MultivaluedIndex)
//
// Serialised form: u8 cardinality code (0 full, 1 optional, 2 multivalued), then the optional or
// multivalued body; a full index ignores any further bytes. Immutable once opened, cheap to
// copy (bodies are shared), safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "textrix/columnar/column_index/cardinality.hpp"
#include "textrix/columnar/column_index/multivalued_index.hpp"
#include "textrix/columnar/column_index/optional_index.hpp"
#include "textrix/columnar/column_index/row_range.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

class ColumnIndex {
 public:
  enum class Kind { Empty, Full, Optional, Multivalued };

  static ColumnIndex empty(std::uint32_t num_docs) { return ColumnIndex(EmptyRep{num_docs}); }
  static ColumnIndex full() { return ColumnIndex(FullRep{}); }
  explicit ColumnIndex(OptionalIndex index) : rep_(std::move(index)) {}
  explicit ColumnIndex(MultivaluedIndex index) : rep_(std::move(index)) {}

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  // The cardinality the index was written with (Empty counts as Optional).
  Cardinality cardinality() const;

  // Rows of `doc`; empty when it has none. Full answers for any document without a bound check.
  RowRange row_range(std::uint32_t doc) const;
  // Rows of documents a .. b.
  RowRange doc_range_to_rows(std::uint32_t a, std::uint32_t b) const;
  // Replaces sorted rows (all owned by documents at or after `first_doc`) by the ascending
  // distinct documents that own them.
  void select_batch(std::uint32_t first_doc, std::vector<std::uint32_t>& rows) const;
  bool has_value(std::uint32_t doc) const;

  // The stored document count of Empty, Optional and Multivalued; nothing for Full, whose count
  // is the number of values.
  std::optional<std::uint32_t> num_docs() const;

  const OptionalIndex* optional_index() const { return std::get_if<OptionalIndex>(&rep_); }
  const MultivaluedIndex* multivalued_index() const { return std::get_if<MultivaluedIndex>(&rep_); }

 private:
  struct EmptyRep {
    std::uint32_t num_docs = 0;
  };
  struct FullRep {};
  explicit ColumnIndex(EmptyRep rep) : rep_(rep) {}
  explicit ColumnIndex(FullRep rep) : rep_(rep) {}

  std::variant<EmptyRep, FullRep, OptionalIndex, MultivaluedIndex> rep_;
};

// Opens serialised column index bytes; `format_version` (the columnar file's, 1 or 2) picks the
// multivalued layout. Errors: empty bytes, UnexpectedEof "Failed to deserialize column index.
// Empty buffer."; a code of 3 or more, InvalidData "Invalid data"; then the body readers' errors.
std::expected<ColumnIndex, IoError> open_column_index(OwnedBytes bytes, std::uint32_t format_version);

}  // namespace textrix::columnar
