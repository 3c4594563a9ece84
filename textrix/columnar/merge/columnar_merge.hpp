// Merging the columnar files of several segments into the columnar file of one merged segment.
//
// The merged file has one row per document of the merged segment. The rows come either from the
// sources one after another (`StackedOrder`, nothing deleted) or from an explicit list of source
// rows (`ShuffledOrder`, with the sources' alive sets). Columns are grouped by name and type
// category (all numerical types share one group); a group is written when it is required (a fast
// field of the schema) or when some surviving row has a value in it. A numerical group whose
// sources disagree on the type gets the narrowest type that holds every source column's range:
// I64, else U64, else F64.
//
// The values of each surviving row are decoded from the source columns and written again through
// a `ColumnarWriter` in the merged row order, so the merged file is exactly the file a new segment
// holding those documents in that order would get: cardinality, dictionaries (a term that only
// deleted rows used disappears) and codecs are chosen afresh.
//
// Errors are I/O errors: those of the sources' files, of the sink, and the planning errors
// below. Nothing is locked; one merge runs on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_output.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"

namespace textrix::columnar {

// One row of one source.
struct RowAddr {
  std::uint32_t segment_ord = 0;
  std::uint32_t row_id = 0;
};

// Every row of every source, sources in order. `row_count_sums[i]` is the number of rows of
// sources 0 to i.
struct StackedOrder {
  std::vector<std::uint32_t> row_count_sums;
};

// The merged rows listed explicitly; `alive_bitsets` has one entry per source (absent: nothing of
// that source is deleted).
struct ShuffledOrder {
  std::vector<RowAddr> source_rows;
  std::vector<const AliveBitSet*> alive_bitsets;
};

using MergeOrder = std::variant<StackedOrder, ShuffledOrder>;

StackedOrder stacked_order(std::span<const ColumnarReader> sources);
std::uint32_t merge_order_num_rows(const MergeOrder& order);

// A column the merged file holds even when no source has it.
struct RequiredColumn {
  std::string name;
  ColumnValueType type = ColumnValueType::U64;
};

// The columns of one name and type category, one optional handle per source.
struct MergeGroup {
  std::optional<ColumnValueType> required_type;
  std::vector<std::optional<ColumnHandle>> columns;
};

using GroupKey = std::pair<std::string, ColumnTypeCategory>;

// Errors: InvalidInput "Required column conflicts with another required column of the same type
// category." for two required columns of one name and category with different types; the
// sources' column listing errors (InvalidData "Unknown column code `{}`" among them).
std::expected<std::map<GroupKey, MergeGroup>, IoError> group_columns_by_key(
    std::span<const ColumnarReader> sources, std::span<const RequiredColumn> required);

// The type of a merged group from the types and value ranges of its present columns (nothing
// when no column is present and none is required). Error (InvalidInput): "Cannot coerce column
// of type `{}` to `{}`" for a column that cannot take the merged type, numerical columns whose
// values do not fit a required numerical type among them. `merge_columnar` puts "column `{name}`: "
// before it.
std::expected<std::optional<ColumnValueType>, IoError> merged_column_type(
    std::optional<ColumnValueType> required_type, std::span<const std::optional<DynamicColumn>> columns);

// Writes the merged columnar file into `sink`.
std::expected<void, IoError> merge_columnar(std::span<const ColumnarReader> sources,
                                            std::span<const RequiredColumn> required, const MergeOrder& order,
                                            ColumnarSink& sink);

}  // namespace textrix::columnar
