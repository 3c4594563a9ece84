// `MultivaluedIndex`: maps each document of a column that may hold several values per document
// to the run of consecutive rows holding them, through a start-offset column S (u32 rows).
//
// Two layouts, chosen by the columnar file's format version:
//   version 1, plain:   S has num_docs + 1 entries; document d owns rows S(d) .. S(d + 1).
//   later versions:     [optional index of the documents with a value: L bytes][S: one entry per
//                       such document, then the total][u32 L]; the document of rank p owns rows
//                       S(p) .. S(p + 1).
// S is a u64 values block read as u32 (codec byte, statistics, body).
//
// Opening refuses a body shorter than its trailer, an L beyond the body, and a start-offset
// column whose length does not fit the document set (InvalidData). A decreasing pair of offsets
// in a corrupt file gives an empty range, never a wrapped one. Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "textrix/columnar/column_index/optional_index.hpp"
#include "textrix/columnar/column_index/row_range.hpp"
#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

class MultivaluedIndex;

// The documents with at least one value, ascending.
class MultivaluedDocIter {
 public:
  explicit MultivaluedDocIter(const MultivaluedIndex& index);
  std::optional<std::uint32_t> next();

 private:
  const MultivaluedIndex* index_;
  std::optional<OptionalDocIter> optional_;  // the layout with optional index
  std::uint32_t pos_ = 0;                    // plain layout
};

class MultivaluedIndex {
 public:
  // Errors: those of the optional index and of the start-offset values ("Failed to read codec
  // type", ...), and our own corrupt-trailer texts.
  static std::expected<MultivaluedIndex, IoError> open(OwnedBytes body, std::uint32_t format_version);

  RowRange row_range(std::uint32_t doc) const;
  // Rows of documents a .. b (b at most the document count).
  RowRange doc_range_to_rows(std::uint32_t a, std::uint32_t b) const;
  // Replaces the sorted `rows`, none below the first row of `first_doc`, by the distinct
  // documents owning them. Rows below that first row are a caller error that stops the process.
  void select_batch(std::uint32_t first_doc, std::vector<std::uint32_t>& rows) const;
  bool has_value(std::uint32_t doc) const { return !row_range(doc).empty(); }
  std::optional<std::uint32_t> next_doc_with_value(std::uint32_t doc) const;
  MultivaluedDocIter docs() const { return MultivaluedDocIter(*this); }

  std::uint32_t num_docs() const;
  // Total number of rows (the last start offset).
  std::uint32_t num_rows() const;
  const OptionalIndex* optional_index() const { return optional_ ? &*optional_ : nullptr; }
  const ColumnValuesPtr<std::uint32_t>& start_offsets() const { return starts_; }

 private:
  friend class MultivaluedDocIter;
  RowRange rows_at(std::uint32_t pos) const;  // S(pos) .. S(pos + 1), never wrapped

  std::optional<OptionalIndex> optional_;
  ColumnValuesPtr<std::uint32_t> starts_;
  std::uint32_t num_starts_ = 0;  // N, at least 1
};

}  // namespace textrix::columnar
