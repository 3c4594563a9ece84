// Opening a column handle (columnar_reader.hpp) into a column of its type.
//
// Column bytes (integers little-endian):
//   I64, U64, F64, Bool, DateTime  [column index: L][u64 values block][u32 L]
//   IpAddr                         [column index: L][u128 values block][u32 L]
//   Bytes, Str                     [term dictionary sstable: D][ordinal column as above][u32 D]
// A column shorter than its trailer, or an L or D beyond the bytes before it, is an InvalidData
// error; the index and value readers check the rest. Opening reads the handle's bytes once;
// values stay in those shared bytes and are decoded on access. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/columnar/reader/column.hpp"
#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/common/date_time.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

// A column of any type, tagged by type. The alternatives come in this order.
using DynamicColumn = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>, Column<double>,
                                   Column<Ipv6Addr>, Column<DateTime>, BytesColumn, StrColumn>;

// The column type of an opened column.
ColumnValueType dynamic_column_type(const DynamicColumn& column);

// Errors: read failures of the handle; the corrupt-trailer errors above; the column index
// errors; "Failed to read codec type" and the codec readers' errors; for IpAddr the u128 header
// errors ("Unknown code `{code}.`" with the number, "failed to fill whole buffer", "Reach end of buffer while
// reading VInt"); for Bytes and Str the sstable errors of the dictionary.
std::expected<DynamicColumn, IoError> open_dynamic_column(const ColumnHandle& handle);

// Any column as u64 values: the stored u64 images of numbers, booleans and dates, the term
// ordinals of Bytes and Str columns, the compact codes of IpAddr columns.
std::expected<Column<std::uint64_t>, IoError> open_u64_lenient(const ColumnHandle& handle);

// The column index alone (values and dictionary are released).
ColumnIndex dynamic_column_index(DynamicColumn column);

// Size of a column: {total} for plain columns, {dictionary bytes, rest} for Bytes and Str.
struct ColumnNumBytes {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> dictionary;  // Bytes and Str
  std::uint64_t column_bytes() const { return dictionary ? total - *dictionary : total; }
};
std::expected<ColumnNumBytes, IoError> dynamic_column_num_bytes(const ColumnHandle& handle);

// The shared steps.
std::expected<BytesColumn, IoError> open_bytes_column(OwnedBytes bytes, std::uint32_t format_version);
std::expected<std::shared_ptr<const BytesDictionary>, IoError> open_bytes_dictionary(const FileSlice& slice);
std::expected<ColumnValuesPtr<std::uint64_t>, IoError> open_u128_as_compact_u64(OwnedBytes values);
// [index: L][values][u32 L] with the values read through T's mapping.
template <class T>
std::expected<Column<T>, IoError> open_u64_column_values(OwnedBytes bytes, std::uint32_t format_version);

// Typed access; nothing for a column of another type.
std::optional<StrColumn> str_column_from_dynamic(DynamicColumn column);
std::optional<BytesColumn> bytes_column_from_dynamic(DynamicColumn column);
std::optional<Column<Ipv6Addr>> ip_column_from_dynamic(DynamicColumn column);
std::optional<Column<std::uint64_t>> u64_column_from_dynamic(DynamicColumn column);

}  // namespace textrix::columnar
