/*
 * Packs field values into two byte buffers: payloads go to node_data_, and a fixed-size entry
 * pointing at each top-level value goes to field_values_. Both ways of adding run through
 * add_entry, which writes the payload first and the entry only once that has succeeded. Arrays and
 * objects recurse through add_value and refer to their children by offset, so growth of the buffer
 * does not disturb them.
 */
#include "textrix/src/schema/default_document.hpp"

#include <bit>
#include <limits>

#include "textrix/common/vint.hpp"

namespace textrix {

namespace {

// Two bytes of field id, one of type and four of address. `len` in the header divides by a literal
// 7, so the two must change together.
constexpr std::size_t kEntryBytes = 7;

// Appends the low `bytes` bytes of `v`, lowest first: 258 in two bytes becomes 02 01. Higher bytes
// are dropped.
template <class Bytes>
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class Bytes>
void put_prefixed(Bytes& out, std::span<const std::uint8_t> bytes) {
  append_vint(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

DefaultDocument::DefaultDocument() {
  node_data_.reserve(1024);
  field_values_.reserve(4 * kEntryBytes);
}

// Appends the payload of `value` and returns its type byte and address. The caller stores that
// pair, either in a parent's list or in the 7-byte entry. On failure, payloads of children already
// written stay in the buffer until add_entry cuts it back.
std::expected<std::pair<std::uint8_t, std::uint32_t>, IoError> DefaultDocument::add_value(
    const ValueView& value) {
  // Right for leaves only, whose payload starts here. Arrays and objects write their children
  // first and take `list_at` afterwards.
  const auto offset = static_cast<std::uint32_t>(node_data_.size());
  switch (value.shape()) {
    case ValueView::Shape::Array: {
      // The list is gathered aside because the children append to node_data_ meanwhile. In an
      // empty buffer, ["a", "bc"] puts its strings at 0 and 2, then at 5 a list of four bytes
      // (type 1, address 0, type 1, address 2), and returns {12, 5}.
      std::vector<std::uint8_t> list;
      auto it = value.array();
      while (auto element = it.next()) {
        auto addr = add_value(*element);
        if (!addr) return std::unexpected(addr.error());
        list.push_back(addr->first);
        append_vint(addr->second, list);
      }
      const auto list_at = static_cast<std::uint32_t>(node_data_.size());
      put_prefixed(node_data_, list);
      return std::pair{std::uint8_t{12}, list_at};
    }
    case ValueView::Shape::Object: {
      std::vector<std::uint8_t> list;
      auto it = value.object();
      while (auto entry = it.next()) {
        const auto key_at = static_cast<std::uint32_t>(node_data_.size());
        put_prefixed(node_data_, as_span(entry->first));
        list.push_back(1);
        append_vint(key_at, list);
        auto addr = add_value(entry->second);
        if (!addr) return std::unexpected(addr.error());
        list.push_back(addr->first);
        append_vint(addr->second, list);
      }
      const auto list_at = static_cast<std::uint32_t>(node_data_.size());
      put_prefixed(node_data_, list);
      return std::pair{std::uint8_t{11}, list_at};
    }
    case ValueView::Shape::Leaf:
      break;
  }
  switch (value.leaf_kind()) {
    case LeafKind::Null:
      return std::pair{std::uint8_t{0}, 0u};
    case LeafKind::Bool:
      return std::pair{std::uint8_t{9}, value.as_bool() ? 1u : 0u};
    case LeafKind::Str:
      put_prefixed(node_data_, as_span(value.as_str()));
      return std::pair{std::uint8_t{1}, offset};
    case LeafKind::U64:
      put_le(node_data_, value.as_u64(), 8);
      return std::pair{std::uint8_t{2}, offset};
    case LeafKind::I64:
      put_le(node_data_, static_cast<std::uint64_t>(value.as_i64()), 8);
      return std::pair{std::uint8_t{3}, offset};
    case LeafKind::F64:
      put_le(node_data_, std::bit_cast<std::uint64_t>(value.as_f64()), 8);
      return std::pair{std::uint8_t{4}, offset};
    case LeafKind::Date:
      put_le(node_data_, static_cast<std::uint64_t>(value.as_date().timestamp_nanos), 8);
      return std::pair{std::uint8_t{5}, offset};
    case LeafKind::Facet:
      put_prefixed(node_data_, as_span(value.as_facet_encoded()));
      return std::pair{std::uint8_t{6}, offset};
    case LeafKind::Bytes:
      put_prefixed(node_data_, value.as_bytes());
      return std::pair{std::uint8_t{7}, offset};
    case LeafKind::IpAddr: {
      const Ipv6Octets ip = value.as_ip();
      // The octets come most significant first, so writing them in reverse gives the little-endian
      // number.
      for (std::size_t i = 0; i < 16; ++i) node_data_.push_back(ip[15 - i]);
      return std::pair{std::uint8_t{8}, offset};
    }
    case LeafKind::PreTokStr: {
      std::string json;
      json.reserve(128);
      json = pre_tokenized_to_json(value.as_pre_tokenized());
      put_prefixed(node_data_, as_span(json));
      return std::pair{std::uint8_t{10}, offset};
    }
    case LeafKind::Custom:
      put_prefixed(node_data_, value.as_custom());
      return std::pair{std::uint8_t{13}, offset};
  }
  return std::pair{std::uint8_t{0}, 0u};
}

std::expected<void, IoError> DefaultDocument::add_field_value(Field field, const ValueView& value) {
  return add_entry(field, [&] { return add_value(value); });
}

// Writes the same bytes as a Str leaf in add_value; a change to that layout has to be made in both
// places.
std::expected<void, IoError> DefaultDocument::add_text(Field field, std::string_view text) {
  return add_entry(field, [&]() -> std::expected<std::pair<std::uint8_t, std::uint32_t>, IoError> {
    const auto offset = static_cast<std::uint32_t>(node_data_.size());
    // One allocation of the final size: a large text is copied once, not through doublings.
    node_data_.reserve(node_data_.size() + kMaxVIntLen64 + text.size());
    put_prefixed(node_data_, as_span(text));
    return std::pair{std::uint8_t{1}, offset};
  });
}

template <class AddValue>
std::expected<void, IoError> DefaultDocument::add_entry(Field field, AddValue&& add) {
  // Checked before `add` runs, because the entry has only 16 bits for the id and nothing has been
  // written yet that would need undoing.
  if (field.id > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(kFieldIdTooLarge)));
  const std::size_t before = node_data_.size();
  // Casts of offsets to 32 bits may wrap while a huge value is being written; the size check
  // afterwards then discards the whole value, so no wrapped address is kept.
  auto addr = add();
  // Offsets are 32-bit: a document past 4 GiB is refused whole.
  if (addr && node_data_.size() > std::numeric_limits<std::uint32_t>::max())
    addr = std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "document is larger than 4 GiB"));
  if (!addr) {
    // Removes everything the failed value appended, including the children of a half-written
    // array.
    node_data_.resize(before);
    return std::unexpected(addr.error());
  }
  // Field 258 with type 2 at address 5 becomes 02 01 02 05 00 00 00.
  put_le(field_values_, field.id, 2);
  field_values_.push_back(addr->first);
  put_le(field_values_, addr->second, 4);
  return {};
}

// Requires i < len().
std::pair<Field, ValueView> DefaultDocument::entry(std::size_t i) const {
  const std::uint8_t* e = field_values_.data() + i * kEntryBytes;
  const auto field = static_cast<std::uint32_t>(e[0] | e[1] << 8);
  // The bytes are widened to unsigned first: as a promoted signed int, a top byte of 0x80 or more
  // would reach the sign bit.
  const std::uint32_t addr = static_cast<std::uint32_t>(e[3]) | static_cast<std::uint32_t>(e[4]) << 8 |
                             static_cast<std::uint32_t>(e[5]) << 16 | static_cast<std::uint32_t>(e[6]) << 24;
  return {Field{field}, ValueView(node_data_, e[2], addr)};
}

std::optional<ValueView> DefaultDocument::get_first(Field field) const {
  for (std::size_t i = 0; i < len(); ++i) {
    auto [f, v] = entry(i);
    if (f == field) return v;
  }
  return std::nullopt;
}

}  // namespace textrix
