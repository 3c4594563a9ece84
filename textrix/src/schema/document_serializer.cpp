/*
 * Turns documents and single values into the store's byte form and back. A document is an entry
 * count, then for each stored field value a 4-byte id and a value led by its code; writing is
 * templated to serve both kinds of output buffer. Reading moves the caller's cursor past what it
 * consumes, so successive calls read adjacent values. A text map travels as an extra counted entry
 * just before the text it belongs to; reading a document steps over it, and read_text_map extracts
 * it.
 */
#include "textrix/src/schema/document_serializer.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/vint.hpp"
#include "textrix/src/schema/value_format.hpp"

namespace textrix {

namespace {

// Objects and arrays count together: 128 open levels are accepted and the next one is refused.
constexpr std::size_t kJsonDepthLimit = 128;

std::unexpected<IoError> other(std::string message) {
  return std::unexpected(IoError::custom(IoErrorKind::Other, std::move(message)));
}

template <class Bytes>
void put_le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class Bytes>
void put_prefixed(Bytes& out, std::span<const std::uint8_t> b) {
  append_vint(b.size(), out);
  out.insert(out.end(), b.begin(), b.end());
}

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The count goes out ahead of the entries, so on a mismatch the bytes already written would not
// read back correctly.
std::expected<void, IoError> count_check(std::size_t expected, std::size_t written) {
  if (expected == written) return {};
  return other(
      fmt::format("Unexpected number of entries written to serializer, expected {} entries, got {} entries",
                  expected, written));
}

// ---- reading

using Cursor = std::span<const std::uint8_t>;

// Returns std::unexpected rather than a full result, so the same call can end functions with
// different value types.
std::unexpected<DeserializeError> corrupted(IoErrorKind kind, std::string message) {
  return std::unexpected(DeserializeError::corrupted_value(IoError::custom(kind, std::move(message))));
}
std::unexpected<DeserializeError> eof() {
  return corrupted(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// Takes exactly `n` bytes or fails. Failure uses up the rest of the input, so a later read of at
// least one byte fails too. The result is a view into the input, not a copy.
std::expected<Cursor, DeserializeError> take(Cursor& c, std::size_t n) {
  if (c.size() < n) {
    c = c.subspan(c.size());
    return eof();
  }
  const Cursor out = c.subspan(0, n);
  c = c.subspan(n);
  return out;
}

std::expected<std::uint64_t, DeserializeError> read_le64(Cursor& c) {
  auto b = take(c, 8);
  if (!b) return std::unexpected(b.error());
  std::uint64_t v = 0;
  // Starts from the last byte, the most significant: 02 01 followed by six zero bytes gives 258.
  for (int i = 7; i >= 0; --i) v = v << 8 | (*b)[static_cast<std::size_t>(i)];
  return v;
}

std::expected<std::uint64_t, DeserializeError> read_len(Cursor& c) {
  auto v = read_vint_u64(c);
  if (!v) return std::unexpected(DeserializeError::corrupted_value(v.error()));
  return *v;
}

// A text ends early without complaint when the input runs out; the next read then fails.
std::expected<std::string, DeserializeError> read_text(Cursor& c) {
  auto len = read_len(c);
  if (!len) return std::unexpected(len.error());
  // The minimum is taken in 64 bits before narrowing, so a huge length cannot shrink to a small
  // one. A length of 10 with 4 bytes left yields a 4-byte text.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*len, c.size()));
  std::string text(reinterpret_cast<const char*>(c.data()), n);
  c = c.subspan(n);
  // A text cut short in the middle of a character fails here as well. The cursor has already moved
  // past the text by then.
  if (!is_valid_utf8(text)) return corrupted(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return text;
}

// The type a code stands for in type errors, indexed by ValueCode.
std::optional<ValueTypeName> type_name_of_code(std::uint8_t code) {
  // The order must follow the numeric values of ValueCode. The assertion below catches a wrong
  // length of the table, not two names swapped.
  static constexpr ValueTypeName kNames[] = {
      ValueTypeName::String,     ValueTypeName::U64,      ValueTypeName::I64,    ValueTypeName::Facet,
      ValueTypeName::Bytes,      ValueTypeName::DateTime, ValueTypeName::F64,    ValueTypeName::PreTokStr,
      ValueTypeName::JSONObject, ValueTypeName::Bool,     ValueTypeName::IpAddr, ValueTypeName::Null,
      ValueTypeName::Array,      ValueTypeName::Object};
  static_assert(std::size(kNames) == code_byte(ValueCode::Object) + 1);
  if (code >= std::size(kNames)) return std::nullopt;
  return kNames[code];
}

// The extent of one JSON object at the front of `c` (after optional white space), found by
// tracking strings and nesting, so that the bytes after it stay unread.
std::expected<std::size_t, DeserializeError> json_object_extent(Cursor c) {
  // The cursor is taken by value, so the caller's stays put until it uses the result. The extent
  // counts leading white space: for ` {"a":"}"}x` it is 10, because the brace inside the string
  // does not close the object and the x is left out.
  std::size_t i = 0;
  while (i < c.size() && (c[i] == ' ' || c[i] == '\n' || c[i] == '\r' || c[i] == '\t')) ++i;
  if (i >= c.size() || c[i] != '{')
    return corrupted(IoErrorKind::InvalidData, "invalid type: expected a JSON object");
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (; i < c.size(); ++i) {
    const auto ch = c[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > kJsonDepthLimit) return corrupted(IoErrorKind::InvalidData, "recursion limit exceeded");
    } else if (ch == '}' || ch == ']') {
      // The scan starts on `{` and returns as soon as the depth is back to 0, so the depth is at
      // least 1 here and cannot wrap. Kinds of bracket are not matched up: `{]` gives an extent of
      // 2, and the JSON parser then judges the text.
      if (--depth == 0) return i + 1;
    }
  }
  return corrupted(IoErrorKind::UnexpectedEof, "EOF while parsing an object");
}

// Declared ahead because the two readers call each other: nested elements go through read_value,
// which reads the code byte and dispatches to read_value_of.
std::expected<OwnedValue, DeserializeError> read_value(Cursor& c, std::uint32_t version);

// Expects `c` just past the code byte. `version` affects dates only, but is passed down so that
// dates inside arrays and objects are scaled too.
std::expected<OwnedValue, DeserializeError> read_value_of(std::uint8_t code, Cursor& c,
                                                          std::uint32_t version) {
  switch (static_cast<ValueCode>(code)) {
    case ValueCode::Text: {
      auto t = read_text(c);
      if (!t) return std::unexpected(t.error());
      return OwnedValue(std::move(*t));
    }
    case ValueCode::U64: {
      auto v = read_le64(c);
      if (!v) return std::unexpected(v.error());
      return OwnedValue(*v);
    }
    case ValueCode::I64: {
      auto v = read_le64(c);
      if (!v) return std::unexpected(v.error());
      return OwnedValue(static_cast<std::int64_t>(*v));
    }
    case ValueCode::Facet: {
      auto t = read_text(c);
      if (!t) return std::unexpected(t.error());
      return OwnedValue(Facet::from_encoded(std::move(*t)));
    }
    case ValueCode::Bytes: {
      auto len = read_len(c);
      if (!len) return std::unexpected(len.error());
      // Matters where size_t is narrower than 64 bits: a plain cast could turn an enormous length
      // into a small one that take would accept.
      auto b = take(c, static_cast<std::size_t>(std::min<std::uint64_t>(*len, SIZE_MAX)));
      if (!b) return std::unexpected(b.error());
      return OwnedValue(std::vector<std::uint8_t>(b->begin(), b->end()));
    }
    case ValueCode::Date: {
      auto v = read_le64(c);
      if (!v) return std::unexpected(v.error());
      // Format 1 stores kept microseconds; the multiplication wraps like the stored arithmetic.
      const std::uint64_t nanos = version == 1 ? *v * 1000 : *v;
      return OwnedValue(DateTime{static_cast<std::int64_t>(nanos)});
    }
    case ValueCode::F64: {
      auto v = read_le64(c);
      if (!v) return std::unexpected(v.error());
      // The writer stores f64_to_u64_image of the double, so this side has to apply the partner
      // function. DefaultDocument keeps IEEE bits in its own payload instead.
      return OwnedValue(u64_image_to_f64(*v));
    }
    case ValueCode::Extended: {
      auto ext = take(c, 1);
      if (!ext) return std::unexpected(ext.error());
      // A text map shares the Extended code but is not a value, so it is refused here. A document
      // reader has to step over maps before it asks for a value.
      if ((*ext)[0] != code_byte(ExtendedCode::PreTokenized))
        return corrupted(IoErrorKind::InvalidData,
                         fmt::format("No extended field type is associated with code {}", (*ext)[0]));
      auto t = read_text(c);
      if (!t) return std::unexpected(t.error());
      auto p = pre_tokenized_from_json(*t);
      if (!p) return corrupted(IoErrorKind::Other, "Failed to parse string data as PreTokenizedString.");
      return OwnedValue(std::move(*p));
    }
    case ValueCode::JsonObject: {
      auto extent = json_object_extent(c);
      if (!extent) return std::unexpected(extent.error());
      const std::string_view text(reinterpret_cast<const char*>(c.data()), *extent);
      // Moving the cursor leaves `text` valid, as it views the input bytes themselves. The move
      // comes before parsing, so after a parse error the cursor stands behind the object.
      c = c.subspan(*extent);
      auto v = OwnedValue::from_json_text(text);
      if (!v) return corrupted(IoErrorKind::InvalidData, v.error().text());
      return std::move(*v);
    }
    case ValueCode::Bool: {
      auto b = take(c, 1);
      if (!b) return std::unexpected(b.error());
      if ((*b)[0] > 1)
        return corrupted(IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted");
      return OwnedValue((*b)[0] == 1);
    }
    case ValueCode::IpAddr: {
      auto b = take(c, 16);
      if (!b) return std::unexpected(b.error());
      Ipv6Octets ip{};
      // Undoes the reversal made on writing, which stores the address lowest byte first.
      for (std::size_t i = 0; i < 16; ++i) ip[i] = (*b)[15 - i];
      return OwnedValue(ip);
    }
    case ValueCode::Null:
      return OwnedValue();
    case ValueCode::Array: {
      auto count = read_len(c);
      if (!count) return std::unexpected(count.error());
      OwnedValue::ArrayType items;
      // Every element takes at least one byte: a corrupt count cannot reserve more than that.
      items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, c.size())));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto v = read_value(c, version);
        if (!v) return std::unexpected(v.error());
        items.push_back(std::move(*v));
      }
      return OwnedValue(std::move(items));
    }
    case ValueCode::Object: {
      auto count = read_len(c);
      if (!count) return std::unexpected(count.error());
      // The stored count covers keys and values separately, so 6 means three pairs. An odd count
      // rounds down.
      const std::uint64_t entries = *count / 2;
      OwnedValue::ObjectType object;
      // A pair takes at least three bytes (key code, key length, value code), so half the
      // remaining bytes is room enough for any count the input can satisfy, and a corrupt count
      // cannot force a large allocation.
      object.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entries, c.size() / 2)));
      for (std::uint64_t i = 0; i < entries; ++i) {
        auto key_code = take(c, 1);
        if (!key_code) return std::unexpected(key_code.error());
        // Keys carry a code like any value and must be text. Another known code is reported as a
        // type mismatch, an unknown one as corruption.
        if ((*key_code)[0] != code_byte(ValueCode::Text)) {
          const auto actual = type_name_of_code((*key_code)[0]);
          if (!actual)
            return corrupted(IoErrorKind::InvalidData,
                             fmt::format("No field type is associated with code {}", (*key_code)[0]));
          return std::unexpected(DeserializeError::type_mismatch(ValueTypeName::String, *actual));
        }
        auto key = read_text(c);
        if (!key) return std::unexpected(key.error());
        auto v = read_value(c, version);
        if (!v) return std::unexpected(v.error());
        object.emplace_back(std::move(*key), std::move(*v));
      }
      return OwnedValue(std::move(object));
    }
    default:
      return corrupted(IoErrorKind::InvalidData,
                       fmt::format("No field type is associated with code {}", code));
  }
}

std::expected<OwnedValue, DeserializeError> read_value(Cursor& c, std::uint32_t version) {
  auto code = take(c, 1);
  if (!code) return std::unexpected(code.error());
  return read_value_of((*code)[0], c, version);
}

// Writes the code byte, then the payload, recursing for arrays and objects. Unlike
// DefaultDocument, which refers to children by address, this form places them inline right after
// the count.
template <class Bytes>
std::expected<void, IoError> serialize_value_to(const ValueView& value, Bytes& out) {
  switch (value.shape()) {
    case ValueView::Shape::Array: {
      // The elements are collected first because their number has to be written before them, and
      // the iterator is read only once.
      std::vector<ValueView> items;
      auto it = value.array();
      while (auto v = it.next()) items.push_back(*v);
      out.push_back(code_byte(ValueCode::Array));
      append_vint(items.size(), out);
      std::size_t written = 0;
      for (const auto& v : items) {
        if (auto r = serialize_value_to(v, out); !r) return r;
        ++written;
      }
      return count_check(items.size(), written);
    }
    case ValueView::Shape::Object: {
      std::vector<std::pair<std::string_view, ValueView>> entries;
      auto it = value.object();
      while (auto kv = it.next()) entries.push_back(*kv);
      out.push_back(code_byte(ValueCode::Object));
      // Keys and values are counted separately, to match the halving in read_value_of: two pairs
      // are written as 4.
      append_vint(2 * entries.size(), out);
      std::size_t written = 0;
      for (const auto& [k, v] : entries) {
        out.push_back(code_byte(ValueCode::Text));
        put_prefixed(out, as_span(k));
        if (auto r = serialize_value_to(v, out); !r) return r;
        ++written;
      }
      return count_check(entries.size(), written);
    }
    case ValueView::Shape::Leaf:
      break;
  }
  switch (value.leaf_kind()) {
    case LeafKind::Null:
      out.push_back(code_byte(ValueCode::Null));
      break;
    case LeafKind::Bool:
      out.push_back(code_byte(ValueCode::Bool));
      out.push_back(value.as_bool() ? 1 : 0);
      break;
    case LeafKind::U64:
      out.push_back(code_byte(ValueCode::U64));
      put_le(out, value.as_u64());
      break;
    case LeafKind::I64:
      out.push_back(code_byte(ValueCode::I64));
      put_le(out, static_cast<std::uint64_t>(value.as_i64()));
      break;
    case LeafKind::Date:
      out.push_back(code_byte(ValueCode::Date));
      put_le(out, static_cast<std::uint64_t>(value.as_date().timestamp_nanos));
      break;
    case LeafKind::F64:
      out.push_back(code_byte(ValueCode::F64));
      put_le(out, f64_to_u64_image(value.as_f64()));
      break;
    case LeafKind::IpAddr: {
      out.push_back(code_byte(ValueCode::IpAddr));
      const Ipv6Octets ip = value.as_ip();
      // The address ::1 is written as 01 followed by fifteen zero bytes.
      for (std::size_t i = 0; i < 16; ++i) out.push_back(ip[15 - i]);
      break;
    }
    case LeafKind::Str:
      out.push_back(code_byte(ValueCode::Text));
      put_prefixed(out, as_span(value.as_str()));
      break;
    case LeafKind::Facet:
      out.push_back(code_byte(ValueCode::Facet));
      put_prefixed(out, as_span(value.as_facet_encoded()));
      break;
    case LeafKind::Bytes:
      out.push_back(code_byte(ValueCode::Bytes));
      put_prefixed(out, value.as_bytes());
      break;
    case LeafKind::PreTokStr: {
      std::string json;
      json.reserve(128);
      json = pre_tokenized_to_json(value.as_pre_tokenized());
      // Two code bytes lead this payload: Extended, then the kind of extended value. The reader
      // takes them one after the other.
      out.push_back(code_byte(ValueCode::Extended));
      out.push_back(code_byte(ExtendedCode::PreTokenized));
      put_prefixed(out, as_span(json));
      break;
    }
    case LeafKind::Custom:
      // This also fails an array or object that holds a custom value, after its code and count
      // have already gone to `out`.
      return other("the store does not support custom field types");
  }
  return {};
}

// Makes two passes over the document, because the count comes first in the output. Both passes
// must skip the same fields, those whose schema type is not stored, or count_check fails at the
// end.
template <class Bytes>
std::expected<void, IoError> serialize_document_to(const DefaultDocument& document, const Schema& schema,
                                                   Bytes& out, const TextMap* map) {
  const auto is_text = [](const ValueView& v) {
    return v.shape() == ValueView::Shape::Leaf &&
           (v.leaf_kind() == LeafKind::Str || v.leaf_kind() == LeafKind::PreTokStr);
  };
  std::size_t expected = 0;
  // SIZE_MAX stands for no map, which no real entry index can equal.
  std::size_t map_before = SIZE_MAX;  // the entry the map is written before
  for (std::size_t i = 0; i < document.len(); ++i) {
    const auto [field, value] = document.entry(i);
    if (!schema.get_field_entry(field).type.is_stored()) continue;
    ++expected;
    // Picks the first stored text value of the map's field; later values of that field get no map.
    // A map without marks is not written at all.
    if (map && !map->marks.empty() && map_before == SIZE_MAX && field.id == map->field && is_text(value))
      map_before = i;
  }
  // The map counts as one more entry: three stored values and a map give 4. It is left out of
  // `expected` and `written`, which compare field values only.
  append_vint(expected + (map_before != SIZE_MAX ? 1 : 0), out);
  std::size_t written = 0;
  for (std::size_t i = 0; i < document.len(); ++i) {
    const auto [field, value] = document.entry(i);
    if (!schema.get_field_entry(field).type.is_stored()) continue;
    if (i == map_before) {
      // The map carries its own copy of the field id, since the reader takes four id bytes before
      // each counted entry.
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(field.id >> (8 * k)));
      out.push_back(code_byte(ValueCode::Extended));
      out.push_back(code_byte(ExtendedCode::TextMap));
      append_vint(map->marks.size(), out);
      // Marks are stored as differences from the one before, starting from zero: (10, 12), (20,
      // 25) become 10, 12, 10, 13. Neither position nor offset may go down from mark to mark,
      // because the differences are written as unsigned VInts.
      TextMark last{};
      for (const TextMark& m : map->marks) {
        append_vint(m.position - last.position, out);
        append_vint(m.offset - last.offset, out);
        last = m;
      }
    }
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(field.id >> (8 * k)));
    // Applies to a field's own value only. A pre-tokenized value inside an array or object goes
    // through serialize_value_to and keeps its tokens. Read back, the top-level one is a plain
    // string.
    if (value.shape() == ValueView::Shape::Leaf && value.leaf_kind() == LeafKind::PreTokStr) {
      // Stored documents keep the text of a pre-tokenized value; its tokens are for indexing.
      out.push_back(code_byte(ValueCode::Text));
      put_prefixed(out, as_span(value.as_pre_tokenized().text));
    } else if (auto r = serialize_value_to(value, out); !r) {
      return r;
    }
    ++written;
  }
  return count_check(expected, written);
}

}  // namespace

// On failure `out` keeps the bytes appended so far; a caller that wants to go on using the buffer
// has to cut it back to its earlier size.
std::expected<void, IoError> serialize_value(const ValueView& value, std::vector<std::uint8_t>& out) {
  return serialize_value_to(value, out);
}
std::expected<void, IoError> serialize_value(const ValueView& value, ByteBuffer& out) {
  return serialize_value_to(value, out);
}
std::expected<void, IoError> serialize_document(const DefaultDocument& document, const Schema& schema,
                                                std::vector<std::uint8_t>& out, const TextMap* map) {
  return serialize_document_to(document, schema, out, map);
}
std::expected<void, IoError> serialize_document(const DefaultDocument& document, const Schema& schema,
                                                ByteBuffer& out, const TextMap* map) {
  return serialize_document_to(document, schema, out, map);
}

// Only looks at the front of the cursor and consumes nothing. Fewer than two bytes left means no
// map.
bool is_text_map(std::span<const std::uint8_t> cursor) {
  return cursor.size() >= 2 && cursor[0] == code_byte(ValueCode::Extended) &&
         cursor[1] == code_byte(ExtendedCode::TextMap);
}

namespace {

// Walks the text map at the front of `cursor` past its end: on_count(count, bytes left) once,
// then on_mark(mark) for each mark. Fails as a corrupt value.
template <class OnCount, class OnMark>
std::expected<void, DeserializeError> walk_text_map(std::span<const std::uint8_t>& cursor, OnCount&& on_count,
                                                    OnMark&& on_mark) {
  if (!is_text_map(cursor)) return corrupted(IoErrorKind::InvalidData, "not a text map");
  // The two code bytes are known to be there, as is_text_map has checked the size.
  cursor = cursor.subspan(2);
  auto count = read_len(cursor);
  if (!count) return std::unexpected(count.error());
  on_count(*count, cursor.size());
  // Adds the differences back up: 10, 12, 10, 13 gives (10, 12) and (20, 25). The range check
  // stands before the casts, which would otherwise cut a larger sum without notice.
  std::uint64_t position = 0, offset = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto dp = read_len(cursor);
    if (!dp) return std::unexpected(dp.error());
    auto doff = read_len(cursor);
    if (!doff) return std::unexpected(doff.error());
    position += *dp;
    offset += *doff;
    if (position > UINT32_MAX || offset > UINT32_MAX)
      return corrupted(IoErrorKind::InvalidData, "text map mark beyond 32 bits");
    on_mark(TextMark{static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(offset)});
  }
  return {};
}

}  // namespace

std::expected<std::vector<TextMark>, DeserializeError> read_text_map(std::span<const std::uint8_t>& cursor) {
  std::vector<TextMark> marks;
  auto walked = walk_text_map(
      cursor,
      [&](std::uint64_t count, std::size_t left) {
        // Each mark takes at least two bytes: a corrupt count cannot reserve more than that.
        marks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, left / 2)));
      },
      [&](const TextMark& mark) { marks.push_back(mark); });
  // Marks read before the failure are dropped with the local vector, so the caller gets all of
  // them or an error.
  if (!walked) return std::unexpected(walked.error());
  return marks;
}

// The map does not store its length in bytes and its VInts vary in size, so the end can be found
// only by reading every mark.
std::expected<void, DeserializeError> skip_text_map(std::span<const std::uint8_t>& cursor) {
  return walk_text_map(
      cursor, [](std::uint64_t, std::size_t) {}, [](const TextMark&) {});
}

std::expected<OwnedValue, DeserializeError> deserialize_value(std::span<const std::uint8_t>& cursor,
                                                              std::uint32_t store_version) {
  return read_value(cursor, store_version);
}

std::expected<std::vector<std::pair<Field, OwnedValue>>, DeserializeError> deserialize_document(
    std::span<const std::uint8_t>& cursor, std::uint32_t store_version) {
  auto count = read_len(cursor);
  if (!count) return std::unexpected(count.error());
  std::vector<std::pair<Field, OwnedValue>> pairs;
  // An entry takes at least five bytes, four of id and one of value code, which bounds what a
  // corrupt count can reserve.
  pairs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, cursor.size() / 5)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = take(cursor, 4);
    if (!id) return std::unexpected(id.error());
    const auto& b = *id;
    const std::uint32_t field = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    // Must come after the id and before read_value, which would refuse the map's code. The map
    // uses up one turn of the loop, so a count of 4 that includes a map yields three pairs.
    if (is_text_map(cursor)) {
      if (auto map = skip_text_map(cursor); !map) return std::unexpected(map.error());
      continue;
    }
    auto v = read_value(cursor, store_version);
    if (!v) return std::unexpected(v.error());
    pairs.emplace_back(Field{field}, std::move(*v));
  }
  return pairs;
}

// Goes through owned values and adds them one by one in stored order. Ids take 32 bits in the
// store but 16 in a DefaultDocument, so an id above 65,535 reads well and then fails in
// add_field_value; the cursor is already past the document at that point.
std::expected<DefaultDocument, DeserializeError> deserialize_default_document(
    std::span<const std::uint8_t>& cursor, std::uint32_t store_version) {
  auto pairs = deserialize_document(cursor, store_version);
  if (!pairs) return std::unexpected(pairs.error());
  DefaultDocument doc;
  for (const auto& [field, value] : *pairs) {
    if (auto r = doc.add_field_value(field, value); !r)
      return std::unexpected(DeserializeError::custom(r.error().message()));
  }
  return doc;
}

}  // namespace textrix
