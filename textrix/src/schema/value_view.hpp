// ValueView: the borrowed view through which every value is read, whether it lives in an
// OwnedValue or in a DefaultDocument's node buffer. A view is a leaf of one of twelve kinds, an
// array (iterated lazily) or an object (iterated lazily, in stored order). Views borrow; the
// value they look at must outlive them. Text and bytes are never copied; pre-tokenized text is
// parsed on access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "textrix/src/schema/owned_value.hpp"

namespace textrix {

enum class LeafKind : std::uint8_t {
  Null = 0,
  Str = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Custom = 11,
};

class ValueView {
 public:
  enum class Shape : std::uint8_t { Leaf, Array, Object };

  // A view of an owned value (which must outlive the view).
  explicit ValueView(const OwnedValue& value) : owned_(&value) {}
  // A view of a value address inside a document's node buffer.
  ValueView(std::span<const std::uint8_t> node_data, std::uint8_t type, std::uint32_t address)
      : node_data_(node_data), type_(type), address_(address) {}

  Shape shape() const;
  LeafKind leaf_kind() const;  // for leaves only

  // Leaf accessors; each requires the matching leaf kind.
  std::string_view as_str() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  bool as_bool() const;
  DateTime as_date() const;
  std::string_view as_facet_encoded() const;
  std::span<const std::uint8_t> as_bytes() const;
  Ipv6Octets as_ip() const;
  PreTokenizedString as_pre_tokenized() const;
  std::span<const std::uint8_t> as_custom() const;

  // Cursor over the elements of an array view. A corrupt list (an invalid type byte or a cut
  // length) ends the iteration; `error()` then tells why.
  class ArrayIter {
   public:
    std::optional<ValueView> next();
    const std::string& error() const { return error_; }

   private:
    friend class ValueView;
    const OwnedValue::ArrayType* owned_ = nullptr;
    std::size_t index_ = 0;
    std::span<const std::uint8_t> node_data_;
    std::span<const std::uint8_t> list_;
    std::string error_;
  };
  class ObjectIter {
   public:
    std::optional<std::pair<std::string_view, ValueView>> next();
    const std::string& error() const { return error_; }

   private:
    friend class ValueView;
    const OwnedValue::ObjectType* owned_ = nullptr;
    std::size_t index_ = 0;
    std::span<const std::uint8_t> node_data_;
    std::span<const std::uint8_t> list_;
    std::string error_;
  };
  ArrayIter array() const;    // requires Shape::Array
  ObjectIter object() const;  // requires Shape::Object

  // A deep copy.
  OwnedValue to_owned() const;

 private:
  const OwnedValue* owned_ = nullptr;
  std::span<const std::uint8_t> node_data_;
  std::uint8_t type_ = 0;
  std::uint32_t address_ = 0;
};

}  // namespace textrix
