/*
 * Converts between column type codes, names and merge categories, and packs i64, u64 and f64
 * values into one 64-bit field whose type tells how to read it. The functions hold no state and
 * depend only on their arguments. The switches have no default, so a value outside the enumerators
 * reaches the return after the switch.
 */
#include "textrix/columnar/reader/column_type.hpp"

#include <bit>

#include <fmt/format.h>

#include "textrix/columnar/column_values/value_mapping.hpp"

namespace textrix::columnar {

std::optional<ColumnValueType> column_type_from_code(std::uint8_t code) {
  // The codes run from 0 to 7 without gaps, so one comparison is the whole check. A further type
  // has to raise this bound too, otherwise column lookups reject its keys as unknown.
  if (code > 7) return std::nullopt;
  return static_cast<ColumnValueType>(code);
}

std::string_view column_type_name(ColumnValueType type) {
  switch (type) {
    case ColumnValueType::I64:
      return "I64";
    case ColumnValueType::U64:
      return "U64";
    case ColumnValueType::F64:
      return "F64";
    case ColumnValueType::Bytes:
      return "Bytes";
    case ColumnValueType::Str:
      return "Str";
    case ColumnValueType::Bool:
      return "Bool";
    case ColumnValueType::IpAddr:
      return "IpAddr";
    case ColumnValueType::DateTime:
      return "DateTime";
  }
  return "Unknown";
}

ColumnTypeCategory column_type_category(ColumnValueType type) {
  switch (type) {
    case ColumnValueType::I64:
    case ColumnValueType::U64:
    case ColumnValueType::F64:
      return ColumnTypeCategory::Numerical;
    case ColumnValueType::Bytes:
      return ColumnTypeCategory::Bytes;
    case ColumnValueType::Str:
      return ColumnTypeCategory::Str;
    case ColumnValueType::Bool:
      return ColumnTypeCategory::Bool;
    case ColumnValueType::IpAddr:
      return ColumnTypeCategory::IpAddr;
    case ColumnValueType::DateTime:
      return ColumnTypeCategory::DateTime;
  }
  return ColumnTypeCategory::Numerical;
}

std::string_view numerical_type_name(NumericalType type) { return column_type_name(to_column_type(type)); }

// The bit pattern is kept, not the number converted, so equality on the struct is bitwise: 0.0 and
// -0.0 compare unequal, and a NaN equals itself when the bits match.
NumericalValue NumericalValue::f64(double v) { return {NumericalType::F64, std::bit_cast<std::uint64_t>(v)}; }

double NumericalValue::as_f64() const { return std::bit_cast<double>(bits); }

std::string NumericalValue::debug() const {
  switch (type) {
    case NumericalType::I64:
      return fmt::format("I64({})", as_i64());
    case NumericalType::U64:
      return fmt::format("U64({})", bits);
    case NumericalType::F64:
      return fmt::format("F64({})", as_f64());
  }
  return {};
}

// Keys are comparable only within one type: I64 -1 maps to 0x7FFFFFFFFFFFFFFF and I64 0 to
// 0x8000000000000000, while U64 0 stays 0.
std::uint64_t NumericalValue::to_sort_key() const {
  switch (type) {
    case NumericalType::I64:
      return I64Mapping::to_stored(as_i64());
    case NumericalType::U64:
      return bits;
    case NumericalType::F64:
      return F64Mapping::to_stored(as_f64());
  }
  return bits;
}

}  // namespace textrix::columnar
