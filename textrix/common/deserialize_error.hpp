// Failures of reading the binary document form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "textrix/common/io_error.hpp"

namespace textrix {

// Value types as named in deserialization messages (list order, not the stored type codes).
enum class ValueTypeName {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
std::string_view value_type_name(ValueTypeName t);

struct DeserializeError {
  enum class Variant { UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion };
  Variant variant = Variant::Custom;
  ValueTypeName expected = ValueTypeName::Null;               // UnsupportedType (the type), TypeMismatch
  ValueTypeName actual = ValueTypeName::Null;                 // TypeMismatch
  IoError io_error = IoError::from_kind(IoErrorKind::Other);  // CorruptedValue
  std::string text;                                           // Custom
  std::uint32_t found_version = 0;                            // UnsupportedVersion
  std::uint32_t max_version = 0;                              // UnsupportedVersion

  static DeserializeError unsupported_type(ValueTypeName t);
  static DeserializeError type_mismatch(ValueTypeName expected, ValueTypeName actual);
  static DeserializeError corrupted_value(IoError e);
  static DeserializeError custom(std::string text);
  static DeserializeError unsupported_version(std::uint32_t found, std::uint32_t max_supported);

  std::string display() const;
  std::string debug() const;
};

}  // namespace textrix
