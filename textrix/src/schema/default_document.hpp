// DefaultDocument: the compact document used throughout the engine. All values live in one byte
// buffer (`node_data`); each (field, value) pair is a 7-byte entry: field id (u16 LE), value
// type (1 byte), value (u32 LE: inline for null and bool, else the payload's offset).
//
// Payloads by type (integers little-endian, lengths 32-bit VInts): 1 string, 6 facet, 7 bytes,
// 10 pre-tokenized (compact JSON), 13 custom: length then bytes; 2 u64, 3 i64, 4 f64 (IEEE bits),
// 5 date (signed ns): 8 bytes; 8 IP: 16 bytes, the address as a 128-bit number stored
// little-endian; 11 object, 12 array: length of the entry list, then per element (for objects
// key then value) a type byte and a 32-bit VInt address. Nested lists are written before the list
// that refers to them, so offsets in a list point backwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "textrix/common/byte_buffer.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/schema/value_view.hpp"

namespace textrix {

inline constexpr std::string_view kFieldIdTooLarge = "support only up to u16::MAX field ids";

class DefaultDocument {
 public:
  DefaultDocument();

  // Appends the value's payload and then the entry. Fails (nothing is added) for a field id
  // above 65,535 with kFieldIdTooLarge, and when the node buffer would pass 4 GiB.
  std::expected<void, IoError> add_field_value(Field field, const ValueView& value);
  std::expected<void, IoError> add_field_value(Field field, const OwnedValue& value) {
    return add_field_value(field, ValueView(value));
  }
  // The same for a string value, copied once from `text` (no OwnedValue in between).
  std::expected<void, IoError> add_text(Field field, std::string_view text);

  // The first value of `field`, or nothing. Linear in the number of entries.
  std::optional<ValueView> get_first(Field field) const;

  std::size_t len() const { return field_values_.size() / 7; }
  // Entry i in insertion order.
  std::pair<Field, ValueView> entry(std::size_t i) const;

  std::span<const std::uint8_t> node_data() const { return node_data_; }
  std::span<const std::uint8_t> field_values() const { return field_values_; }

 private:
  std::expected<std::pair<std::uint8_t, std::uint32_t>, IoError> add_value(const ValueView& value);
  // Runs `add` (which appends a payload and returns its type and address), then the entry.
  template <class AddValue>
  std::expected<void, IoError> add_entry(Field field, AddValue&& add);

  // A document's text may be many megabytes: large buffers are mapped, not taken from the heap.
  ByteBuffer node_data_;
  std::vector<std::uint8_t> field_values_;
};

}  // namespace textrix
