// The byte form of one stored document, as the document store keeps it before block
// compression: a VInt count N, then N times a field id (u32 LE) and a value. A value is a type
// code (ValueCode, value_format.hpp) and its payload (lengths and counts are VInts, fixed-width
// numbers little-endian):
//   0 text (length, UTF-8)    1 u64 (8)          2 i64 (8)            3 facet (length, encoded)
//   4 bytes (length, bytes)   5 date (8, ns; µs in store format 1)    6 f64 (8, order-preserving image)
//   7 extended: one byte, 0 = pre-tokenized text as length + compact JSON, 1 = text map (store
//     format 3, just before a long text: marks of token position and byte offset; not a value)
//   8 JSON object (older stores, read only: one JSON object text)     9 bool (1 byte, 0 or 1)
//   10 IP address (16, the 128-bit big-endian number stored little-endian)   11 null
//   12 array (count, values)  13 object (2 × entries, then key as a text value and value per entry)
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "textrix/common/deserialize_error.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/src/schema/default_document.hpp"

namespace textrix {

// Where a long text reaches some of its token positions: marks in position order, each the
// position of a token and the byte offset (in the text) where that token starts.
struct TextMark {
  std::uint32_t position = 0;
  std::uint32_t offset = 0;
  bool operator==(const TextMark&) const = default;
};
struct TextMap {
  std::uint32_t field = 0;  // of the field's first text value
  std::vector<TextMark> marks;
};

// Appends the values of the stored fields of `document` (insertion order). A pre-tokenized value
// at the top level is stored as its text only. With a `map` (non-empty marks), the map is written
// just before the first text value of its field. Fails (kind Other) on a custom value or a count
// mismatch; `out` may then hold a partial document and should be discarded.
std::expected<void, IoError> serialize_document(const DefaultDocument& document, const Schema& schema,
                                                std::vector<std::uint8_t>& out, const TextMap* map = nullptr);
std::expected<void, IoError> serialize_document(const DefaultDocument& document, const Schema& schema,
                                                ByteBuffer& out, const TextMap* map = nullptr);

// Whether the value at the front of `cursor` (just past its field id) is a text map.
bool is_text_map(std::span<const std::uint8_t> cursor);
// Reads the text map at the front of `cursor` and advances past it. Fails as a corrupt value.
std::expected<std::vector<TextMark>, DeserializeError> read_text_map(std::span<const std::uint8_t>& cursor);
// Advances past the text map at the front of `cursor`, checked as `read_text_map` checks it,
// without keeping its marks. Fails as `read_text_map`.
std::expected<void, DeserializeError> skip_text_map(std::span<const std::uint8_t>& cursor);

// Appends one value (nested values included).
std::expected<void, IoError> serialize_value(const ValueView& value, std::vector<std::uint8_t>& out);
std::expected<void, IoError> serialize_value(const ValueView& value, ByteBuffer& out);

// Reads one value from the front of `cursor` and advances it. `store_version` 1 keeps dates in
// microseconds. Every read failure is CorruptedValue carrying the I/O error; a non-text object
// key is TypeMismatch.
std::expected<OwnedValue, DeserializeError> deserialize_value(std::span<const std::uint8_t>& cursor,
                                                              std::uint32_t store_version);

// Reads a whole document: the count, then (field, value) pairs; text maps are skipped.
std::expected<std::vector<std::pair<Field, OwnedValue>>, DeserializeError> deserialize_document(
    std::span<const std::uint8_t>& cursor, std::uint32_t store_version);

// A fetched document rebuilt as a DefaultDocument; a field id above 65,535 fails with Custom
// "support only up to u16::MAX field ids".
std::expected<DefaultDocument, DeserializeError> deserialize_default_document(
    std::span<const std::uint8_t>& cursor, std::uint32_t store_version);

}  // namespace textrix
