// The type codes of a stored value: the first byte of every value the document serializer writes
// and reads (the byte layout of each payload is in doc/value_formats.md). The numbers are part of
// the store format: never renumber or reuse one.
#pragma once

#include <cstdint>

namespace textrix {

enum class ValueCode : std::uint8_t {
  Text = 0,        // length, UTF-8
  U64 = 1,         // 8 bytes
  I64 = 2,         // 8 bytes
  Facet = 3,       // length, encoded facet
  Bytes = 4,       // length, bytes
  Date = 5,        // 8 bytes, nanoseconds (microseconds in store format 1)
  F64 = 6,         // 8 bytes, order-preserving image
  Extended = 7,    // one ExtendedCode byte, then its payload
  JsonObject = 8,  // older stores, read only: one JSON object text
  Bool = 9,        // 1 byte, 0 or 1
  IpAddr = 10,     // 16 bytes, the 128-bit big-endian number stored little-endian
  Null = 11,       // no payload
  Array = 12,      // count, values
  Object = 13,     // 2 × entries, then per entry the key as a text value and the value
};

// The second byte of an Extended value.
enum class ExtendedCode : std::uint8_t {
  PreTokenized = 0,  // length + compact JSON of the pre-tokenized text
  // Store format 3: where the text value of the same field that follows it reaches token
  // positions: count, then per mark the position and the byte offset, each as the VInt step from
  // the mark before. No value of a document: readers skip it, the store's text reads use it.
  TextMap = 1,
};

constexpr std::uint8_t code_byte(ValueCode code) { return static_cast<std::uint8_t>(code); }
constexpr std::uint8_t code_byte(ExtendedCode code) { return static_cast<std::uint8_t>(code); }

}  // namespace textrix
