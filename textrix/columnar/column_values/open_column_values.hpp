// Opening a u64 values block ([codec code][statistics][codec body]) as a column of values.
//
// The reader form is fixed at open: by codec, by bit width for `Bitpacked` (constant-width forms
// for 1..8, 16, 20, 24, 32 and 64, a generic form otherwise), and by the value type's mapping.
#pragma once

#include <cstdint>
#include <expected>

#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/common/date_time.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

// `T` is one of u64, i64, f64, bool, DateTime and u32; the values are read through the order-
// preserving mapping of T. The result shares `block`'s bytes.
// Errors: no byte or an unknown code: InvalidData "Failed to read codec type"; then the errors
// of the codec's opener (statistics, VInts, widths, blockwise metadata).
template <class T>
std::expected<ColumnValuesPtr<T>, IoError> open_column_values(OwnedBytes block);

extern template std::expected<ColumnValuesPtr<std::uint64_t>, IoError> open_column_values<std::uint64_t>(
    OwnedBytes);
extern template std::expected<ColumnValuesPtr<std::int64_t>, IoError> open_column_values<std::int64_t>(
    OwnedBytes);
extern template std::expected<ColumnValuesPtr<double>, IoError> open_column_values<double>(OwnedBytes);
extern template std::expected<ColumnValuesPtr<bool>, IoError> open_column_values<bool>(OwnedBytes);
extern template std::expected<ColumnValuesPtr<DateTime>, IoError> open_column_values<DateTime>(OwnedBytes);
extern template std::expected<ColumnValuesPtr<std::uint32_t>, IoError> open_column_values<std::uint32_t>(
    OwnedBytes);

// The row-id view of a values block (start offsets of multivalued indexes): values narrowed to
// their low 32 bits.
inline std::expected<ColumnValuesPtr<std::uint32_t>, IoError> open_u32_column_values(OwnedBytes block) {
  return open_column_values<std::uint32_t>(std::move(block));
}

}  // namespace textrix::columnar
