// Column types of a columnar file, their codes (the last byte of a column key), text names and
// merge categories, and the numerical value that travels between the writer's callers and its
// numerical columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textrix::columnar {

enum class ColumnValueType : std::uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

// Groups of types that a merge may fold into one column; only Numerical holds several types.
// The numbers order the groups of one name.
enum class ColumnTypeCategory : std::uint8_t {
  Numerical = 0,
  Bytes = 1,
  Str = 2,
  Bool = 3,
  IpAddr = 4,
  DateTime = 5,
};

// The type of a code byte; nothing for 8..255.
std::optional<ColumnValueType> column_type_from_code(std::uint8_t code);
inline std::uint8_t column_type_code(ColumnValueType type) { return static_cast<std::uint8_t>(type); }
// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
std::string_view column_type_name(ColumnValueType type);
ColumnTypeCategory column_type_category(ColumnValueType type);
inline bool is_numerical(ColumnValueType type) { return type <= ColumnValueType::F64; }

// The numerical type a numerical column settles on; codes equal the column type codes.
enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };

inline ColumnValueType to_column_type(NumericalType type) { return static_cast<ColumnValueType>(type); }
// "I64", "U64" or "F64".
std::string_view numerical_type_name(NumericalType type);

// One numerical value with its type.
struct NumericalValue {
  NumericalType type = NumericalType::U64;
  std::uint64_t bits = 0;  // the i64 or u64 value, or the f64 bit pattern

  static NumericalValue i64(std::int64_t v) { return {NumericalType::I64, static_cast<std::uint64_t>(v)}; }
  static NumericalValue u64(std::uint64_t v) { return {NumericalType::U64, v}; }
  static NumericalValue f64(double v);

  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  double as_f64() const;
  // "I64(-3)", "U64(5)", "F64(1.5)".
  std::string debug() const;
  // The order-preserving u64 image of the value in its own type (i64 with the sign bit flipped,
  // u64 unchanged, f64 as the stored float image).
  std::uint64_t to_sort_key() const;

  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;
};

}  // namespace textrix::columnar
