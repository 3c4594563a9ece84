// Merging the columnar files of several segments into the columnar file of one merged segment.
//
// The merged file has one row per document of the merged segment, in the order a `MergeOrder`
// gives (merge_row_order.hpp). Columns are grouped by name and type category (all numerical types
// share one group); a group is written when it is required (a fast field of the schema) or when
// some surviving row has a value in it. A numerical group whose sources disagree on the type gets
// the narrowest type that holds every source column's range: I64, else U64, else F64.
//
// Each group is merged column by column and streamed into the sink: the merged column index and
// the values are walks over the source columns (merged_values.hpp), dictionaries are merged term
// by term (dictionary_merge.hpp), and the bytes reach the sink in blocks of 64 KiB. What a merge
// holds therefore does not grow with the number of rows, beyond the per-term remaps of dictionary
// columns and the distinct addresses of IP columns. For files written by `ColumnarWriter`, the
// merged file is byte for byte the file a new segment holding the surviving documents in the
// merged order would get: cardinality, dictionaries (a term that only deleted rows used
// disappears) and codecs follow the surviving rows.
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
#include <vector>

#include "textrix/columnar/merge/merge_row_order.hpp"
#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_output.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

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

// The bytes of one merged column: appended to `buffer` by the writers and drained into the file's
// output whenever 64 KiB have gathered. A failed write is kept and reported by `finish`.
class MergeColumnOut final : public ByteSpill {
 public:
  explicit MergeColumnOut(ColumnarOutput& output) : output_(&output) {}
  std::vector<std::uint8_t> buffer;
  // Bytes of the column written so far.
  std::uint64_t position() const { return written_position(buffer, this); }
  // Writes what is left; the first write error, if any.
  std::expected<void, IoError> finish();

 protected:
  void take(std::span<const std::uint8_t> bytes) override;

 private:
  ColumnarOutput* output_;
  std::optional<IoError> error_;
};

// Writes the bytes of one merged column of `type` (the layout of columnar_reader.hpp) into `out`.
// `columns` holds one slot per source, already converted to `type` (absent: the source has no
// column or keeps no value); `row_counts` the sources' row counts. Errors: InvalidInput "merged
// dictionary size exceeds u32::MAX bytes"; the dictionaries' read errors; the compact space's.
std::expected<void, IoError> merge_column(ColumnValueType type, std::span<const std::uint32_t> row_counts,
                                          std::span<const std::optional<DynamicColumn>> columns,
                                          const MergeOrder& order, MergeColumnOut& out);

// Writes the merged columnar file into `sink`.
std::expected<void, IoError> merge_columnar(std::span<const ColumnarReader> sources,
                                            std::span<const RequiredColumn> required, const MergeOrder& order,
                                            ColumnarSink& sink);

}  // namespace textrix::columnar
