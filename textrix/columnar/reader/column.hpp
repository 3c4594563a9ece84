// `Column<T>`: a column index paired with its values, and `BytesColumn`: a column of term
// ordinals with the column's term dictionary (Bytes and Str columns). Both are immutable values
// holding shared references to their bytes; copies are cheap and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "textrix/columnar/column_index/column_index.hpp"
#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/sstable/sstable_dictionary.hpp"

namespace textrix::columnar {

template <class T>
struct Column {
  ColumnIndex index = ColumnIndex::full();
  ColumnValuesPtr<T> values;

  RowRange row_range(std::uint32_t doc) const { return index.row_range(doc); }
  // The value at the first row of `doc`, nothing when it has none.
  std::optional<T> first(std::uint32_t doc) const {
    const RowRange rows = index.row_range(doc);
    if (rows.empty()) return std::nullopt;
    return values->get_val(rows.start);
  }
  // Appends every value of `doc` in row order.
  void values_for_doc(std::uint32_t doc, std::vector<T>& out) const {
    const RowRange rows = index.row_range(doc);
    for (std::uint32_t r = rows.start; r < rows.end; ++r) out.push_back(values->get_val(r));
  }
  // Documents covered: the stored count, or the number of values of a full column.
  std::uint32_t num_docs() const { return index.num_docs().value_or(values->num_vals()); }
};

// The term dictionary of a Bytes or Str column: its distinct terms in byte order, a term's
// position being its ordinal.
struct BytesDictionary {
  SSTableDictionary terms;
  std::uint64_t num_bytes = 0;  // total length of the dictionary bytes
};

class BytesColumn {
 public:
  BytesColumn(std::shared_ptr<const BytesDictionary> dictionary, Column<std::uint64_t> ords)
      : dictionary_(std::move(dictionary)), ords_(std::move(ords)) {}

  const Column<std::uint64_t>& ords() const { return ords_; }
  const BytesDictionary& dictionary() const { return *dictionary_; }
  std::uint64_t num_terms() const { return dictionary_->terms.num_terms(); }
  // The term of `ord` into `out`; false when `ord` is not below num_terms().
  std::expected<bool, IoError> ord_to_bytes(std::uint64_t ord, std::string& out) const {
    return dictionary_->terms.ord_to_term(ord, out);
  }
  // Every term of `doc`, in row order.
  std::expected<std::vector<std::string>, IoError> terms_for_doc(std::uint32_t doc) const;

 private:
  std::shared_ptr<const BytesDictionary> dictionary_;
  Column<std::uint64_t> ords_;
};

// A column of UTF-8 text: the same representation as bytes, a type of its own.
class StrColumn : public BytesColumn {
 public:
  explicit StrColumn(BytesColumn column) : BytesColumn(std::move(column)) {}
};

}  // namespace textrix::columnar
