// Where the rows of a merged columnar file come from, and the column index of a merged column.
//
// A merged file has one row per document of the merged segment: either every row of every
// source, sources one after another (`StackedOrder`), or an explicit list of source rows
// (`ShuffledOrder`, with each source's alive set: a sorted merge or one that drops deleted rows).
//
// `merge_column_index` describes the merged index of one column from the sources' indexes without
// building it: the rows with values and the start offsets are walks over the sources, read afresh
// each time the serialiser asks, so nothing proportional to the number of rows is held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "textrix/columnar/column_index/cardinality.hpp"
#include "textrix/columnar/column_index/column_index.hpp"
#include "textrix/columnar/column_index/serialize_column_index.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"

namespace textrix::columnar {

// One row of one source.
struct RowAddr {
  std::uint32_t segment_ord = 0;
  std::uint32_t row_id = 0;
  friend bool operator==(const RowAddr&, const RowAddr&) = default;
};

// Every row of every source, sources in order. `row_count_sums[i]` is the number of rows of
// sources 0 to i.
struct StackedOrder {
  std::vector<std::uint32_t> row_count_sums;
  // First merged row of source `s`.
  std::uint32_t offset(std::size_t s) const { return s == 0 ? 0 : row_count_sums[s - 1]; }
};

// The merged rows listed explicitly (borrowed: the list must outlive the merge); `alive_bitsets`
// has one entry per source (absent: nothing of that source is deleted).
struct ShuffledOrder {
  std::span<const RowAddr> source_rows;
  std::vector<const AliveBitSet*> alive_bitsets;
};

using MergeOrder = std::variant<StackedOrder, ShuffledOrder>;

StackedOrder stacked_order(std::span<const ColumnarReader> sources);
std::uint32_t merge_order_num_rows(const MergeOrder& order);

// The merged column index: its cardinality and, for Optional and Multivalued, the walks the
// serialiser reads. Borrows the source indexes and the order.
struct ColumnIndexDescription {
  Cardinality cardinality = Cardinality::Full;
  std::uint32_t num_rows = 0;
  std::unique_ptr<RepeatableValues<std::uint32_t>> rows_with_values;  // optional, multivalued
  std::unique_ptr<RepeatableValues<std::uint64_t>> start_offsets;     // multivalued

  ColumnIndexStream stream() const {
    return {cardinality, rows_with_values.get(), num_rows, start_offsets.get()};
  }
};

// `sources`: one index per source, `Empty` with the source's row count where it has no column.
ColumnIndexDescription merge_column_index(std::span<const ColumnIndex> sources, const MergeOrder& order);

// Number of values of row `row_id` in `index`.
std::uint32_t source_doc_num_values(const ColumnIndex& index, std::uint32_t row_id);

}  // namespace textrix::columnar
