/*
 * Reads values through one interface, whether they sit in an OwnedValue tree or as a type byte and
 * address in a document's node buffer; a non-null `owned_` selects the former. Callers check
 * shape() and leaf_kind(), then call the matching accessor, or walk array() and object() with
 * next(), which hands out further views. In the buffer an address leads to a fixed-width or
 * length-prefixed payload. A payload running past the buffer panics, while a bad step inside an
 * entry list ends the iteration with an error text. to_owned() combines all of this into a
 * recursive copy.
 */
#include "textrix/src/schema/value_view.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"

namespace textrix {

namespace {

// Highest type byte an entry list may hold; next_address rejects larger ones, so a new type needs
// this raised together with leaf_of_type or shape().
constexpr std::uint8_t kMaxValueType = 13;

// A payload cut short inside a document that built it itself means a corrupted buffer.
[[noreturn]] void corrupt_node_data() { panic("DefaultDocument node data is corrupted"); }

// Testing `at` first keeps the subtraction from wrapping, and subtracting avoids an overflowing
// `at + n`. With 12 bytes, at = 10 and n = 8, only 2 remain, so it panics.
std::span<const std::uint8_t> fixed(std::span<const std::uint8_t> data, std::uint32_t at, std::size_t n) {
  if (at > data.size() || data.size() - at < n) corrupt_node_data();
  return data.subspan(at, n);
}

// Starts at the highest byte so that b[0] ends up lowest: 01 02 followed by six zeros gives 0x0201
// = 513, whatever the host's byte order.
std::uint64_t le64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
  return v;
}

// Length-prefixed payload at `at`.
std::span<const std::uint8_t> prefixed(std::span<const std::uint8_t> data, std::uint32_t at) {
  // Must come before subspan, whose behaviour is undefined for an offset past the end.
  if (at > data.size()) corrupt_node_data();
  auto r = read_vint_u32_at(data.subspan(at));
  if (!r) corrupt_node_data();
  // The payload starts after the prefix: at = 20 with a one-byte prefix holding 5 yields bytes 21
  // to 25.
  return fixed(data, static_cast<std::uint32_t>(at + r->second), r->first);
}

// These type bytes are numbered apart from both ValueCode and LeafKind: 4 is F64 here, but Bytes
// in ValueCode and Date's neighbour F64 in LeafKind. Never cast one to another. Types 11 and 12
// are containers, which shape() tells apart.
LeafKind leaf_of_type(std::uint8_t type) {
  switch (type) {
    case 1:
      return LeafKind::Str;
    case 2:
      return LeafKind::U64;
    case 3:
      return LeafKind::I64;
    case 4:
      return LeafKind::F64;
    case 5:
      return LeafKind::Date;
    case 6:
      return LeafKind::Facet;
    case 7:
      return LeafKind::Bytes;
    case 8:
      return LeafKind::IpAddr;
    case 9:
      return LeafKind::Bool;
    case 10:
      return LeafKind::PreTokStr;
    case 13:
      return LeafKind::Custom;
    default:
      return LeafKind::Null;  // 0 and any type without a payload of its own
  }
}

// One (type byte, address) step of an entry list; nothing at the end; an error text on damage.
std::optional<std::pair<std::uint8_t, std::uint32_t>> next_address(std::span<const std::uint8_t>& list,
                                                                   std::string& error) {
  // A recorded error is final: later calls stop here instead of decoding from the middle of a
  // damaged step.
  if (list.empty() || !error.empty()) return std::nullopt;
  const std::uint8_t type = list[0];
  if (type > kMaxValueType) {
    error = fmt::format("Invalid value type id: {}", type);
    return std::nullopt;
  }
  list = list.subspan(1);
  auto v = read_vint_u64(list);
  if (!v) {
    error = v.error().message();
    return std::nullopt;
  }
  // The address is not checked against the buffer here; that happens when an accessor reads the
  // payload.
  return std::pair{type, static_cast<std::uint32_t>(*v)};
}

// The prefix counts the bytes of the list, not its entries, so the entry count is known only after
// walking it.
std::span<const std::uint8_t> entry_list(std::span<const std::uint8_t> data, std::uint32_t at) {
  return prefixed(data, at);
}

}  // namespace

// Containers must be told from leaves here first, because leaf_kind() answers Null for an array or
// object as well as for a real null.
ValueView::Shape ValueView::shape() const {
  if (owned_ != nullptr) {
    if (owned_->kind() == OwnedValue::Kind::Array) return Shape::Array;
    if (owned_->kind() == OwnedValue::Kind::Object) return Shape::Object;
    return Shape::Leaf;
  }
  if (type_ == 11) return Shape::Object;
  if (type_ == 12) return Shape::Array;
  return Shape::Leaf;
}

LeafKind ValueView::leaf_kind() const {
  if (owned_ == nullptr) return leaf_of_type(type_);
  switch (owned_->kind()) {
    case OwnedValue::Kind::Str:
      return LeafKind::Str;
    case OwnedValue::Kind::PreTokStr:
      return LeafKind::PreTokStr;
    case OwnedValue::Kind::U64:
      return LeafKind::U64;
    case OwnedValue::Kind::I64:
      return LeafKind::I64;
    case OwnedValue::Kind::F64:
      return LeafKind::F64;
    case OwnedValue::Kind::Bool:
      return LeafKind::Bool;
    case OwnedValue::Kind::Date:
      return LeafKind::Date;
    case OwnedValue::Kind::Facet:
      return LeafKind::Facet;
    case OwnedValue::Kind::Bytes:
      return LeafKind::Bytes;
    case OwnedValue::Kind::IpAddr:
      return LeafKind::IpAddr;
    case OwnedValue::Kind::Custom:
      return LeafKind::Custom;
    default:
      return LeafKind::Null;
  }
}

// The owned branch dereferences get_if unchecked, so the caller must have seen LeafKind::Str. The
// result points into the owned string or the node buffer; the other accessors that return views
// borrow in the same way.
std::string_view ValueView::as_str() const {
  if (owned_ != nullptr) return *owned_->get_if<std::string>();
  const auto b = prefixed(node_data_, address_);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::uint64_t ValueView::as_u64() const {
  return owned_ != nullptr ? *owned_->get_if<std::uint64_t>() : le64(fixed(node_data_, address_, 8));
}
std::int64_t ValueView::as_i64() const {
  return owned_ != nullptr ? *owned_->get_if<std::int64_t>()
                           : static_cast<std::int64_t>(le64(fixed(node_data_, address_, 8)));
}
// The buffer holds the double's plain bit pattern, not the order-preserving image that
// ValueCode::F64 describes for the store.
double ValueView::as_f64() const {
  return owned_ != nullptr ? *owned_->get_if<double>()
                           : std::bit_cast<double>(le64(fixed(node_data_, address_, 8)));
}
// A buffer bool has no payload: the address field itself carries the value, so node_data_ is not
// read.
bool ValueView::as_bool() const { return owned_ != nullptr ? *owned_->get_if<bool>() : address_ != 0; }
DateTime ValueView::as_date() const {
  return owned_ != nullptr ? *owned_->get_if<DateTime>()
                           : DateTime{static_cast<std::int64_t>(le64(fixed(node_data_, address_, 8)))};
}
std::string_view ValueView::as_facet_encoded() const {
  if (owned_ != nullptr) return owned_->get_if<Facet>()->encoded();
  const auto b = prefixed(node_data_, address_);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const std::uint8_t> ValueView::as_bytes() const {
  return owned_ != nullptr ? std::span<const std::uint8_t>(*owned_->get_if<std::vector<std::uint8_t>>())
                           : prefixed(node_data_, address_);
}
Ipv6Octets ValueView::as_ip() const {
  if (owned_ != nullptr) return *owned_->get_if<Ipv6Octets>();
  const auto b = fixed(node_data_, address_, 16);
  Ipv6Octets out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = b[15 - i];  // stored as a little-endian number
  return out;
}
// Returned by value because the buffer holds JSON that is parsed anew on each call; text that
// fails to parse panics like a cut payload.
PreTokenizedString ValueView::as_pre_tokenized() const {
  if (owned_ != nullptr) return *owned_->get_if<PreTokenizedString>();
  const auto b = prefixed(node_data_, address_);
  auto parsed = pre_tokenized_from_json({reinterpret_cast<const char*>(b.data()), b.size()});
  if (!parsed) corrupt_node_data();
  return std::move(*parsed);
}
std::span<const std::uint8_t> ValueView::as_custom() const {
  return owned_ != nullptr ? std::span<const std::uint8_t>(owned_->get_if<CustomValue>()->payload)
                           : prefixed(node_data_, address_);
}

// The cursor gets its own copy of the list span, so each call starts again at the first element
// and cursors don't disturb one another.
ValueView::ArrayIter ValueView::array() const {
  ArrayIter it;
  if (owned_ != nullptr) {
    it.owned_ = owned_->get_if<OwnedValue::ArrayType>();
  } else {
    it.node_data_ = node_data_;
    it.list_ = entry_list(node_data_, address_);
  }
  return it;
}

ValueView::ObjectIter ValueView::object() const {
  ObjectIter it;
  if (owned_ != nullptr) {
    it.owned_ = owned_->get_if<OwnedValue::ObjectType>();
  } else {
    it.node_data_ = node_data_;
    it.list_ = entry_list(node_data_, address_);
  }
  return it;
}

std::optional<ValueView> ValueView::ArrayIter::next() {
  if (owned_ != nullptr) {
    if (index_ >= owned_->size()) return std::nullopt;
    return ValueView((*owned_)[index_++]);
  }
  const auto a = next_address(list_, error_);
  if (!a) return std::nullopt;
  return ValueView(node_data_, a->first, a->second);
}

std::optional<std::pair<std::string_view, ValueView>> ValueView::ObjectIter::next() {
  if (owned_ != nullptr) {
    if (index_ >= owned_->size()) return std::nullopt;
    const auto& [k, v] = (*owned_)[index_++];
    return std::pair{std::string_view(k), ValueView(v)};
  }
  // Keys and values alternate in one flat list, so a pair takes two steps: an object with 3
  // entries has 6. Nothing is returned unless both steps are read.
  const auto key = next_address(list_, error_);
  if (!key) return std::nullopt;
  const auto value = next_address(list_, error_);
  if (!value) return std::nullopt;
  return std::pair{ValueView(node_data_, key->first, key->second).as_str(),
                   ValueView(node_data_, value->first, value->second)};
}

// An owned value is simply copied. From the buffer, containers recurse through their elements, so
// the depth of the recursion follows the nesting of the value.
OwnedValue ValueView::to_owned() const {
  if (owned_ != nullptr) return *owned_;
  switch (shape()) {
    case Shape::Array: {
      OwnedValue::ArrayType items;
      auto it = array();
      while (auto v = it.next()) items.push_back(v->to_owned());
      return OwnedValue(std::move(items));
    }
    // Keys are copied into strings because the iterator's string_view borrows from the node
    // buffer, which the result may outlive.
    case Shape::Object: {
      OwnedValue::ObjectType entries;
      auto it = object();
      while (auto kv = it.next()) entries.emplace_back(std::string(kv->first), kv->second.to_owned());
      return OwnedValue(std::move(entries));
    }
    case Shape::Leaf:
      break;
  }
  switch (leaf_kind()) {
    case LeafKind::Null:
      return OwnedValue();
    case LeafKind::Str:
      return OwnedValue(std::string(as_str()));
    case LeafKind::U64:
      return OwnedValue(as_u64());
    case LeafKind::I64:
      return OwnedValue(as_i64());
    case LeafKind::F64:
      return OwnedValue(as_f64());
    case LeafKind::Date:
      return OwnedValue(as_date());
    case LeafKind::Facet:
      return OwnedValue(Facet::from_encoded(std::string(as_facet_encoded())));
    case LeafKind::Bytes: {
      const auto b = as_bytes();
      return OwnedValue(std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    case LeafKind::IpAddr:
      return OwnedValue(as_ip());
    case LeafKind::Bool:
      return OwnedValue(as_bool());
    case LeafKind::PreTokStr:
      return OwnedValue(as_pre_tokenized());
    case LeafKind::Custom: {
      const auto b = as_custom();
      return OwnedValue(CustomValue{{b.begin(), b.end()}});
    }
  }
  // Reached only if leaf_kind() yields a value outside the enumerators; every named kind returns
  // above.
  return OwnedValue();
}

}  // namespace textrix
