/*
 * Encodes document starts and values into short byte records, decodes them again and rewrites a
 * whole log in a new document order. Each encoder reserves the metadata byte, appends its payload
 * and fills the metadata in last. On the way back, next_raw splits off one record and the typed
 * decoders interpret its payload. A record does not say which value form it has, so a log must be
 * read with the decoder that matches the encoder used to write it.
 */
#include "textrix/columnar/writer/column_operation.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "textrix/columnar/writer/messages.hpp"
#include "textrix/common/panic.hpp"

namespace textrix::columnar {
namespace {

// Set for a value, clear for a document start. The six bits below it hold the payload length.
constexpr std::uint8_t kValueBit = 0x40;

// Bytes that the significant bits of `v` need: 0 for 0.
unsigned minimal_len(std::uint64_t v) { return static_cast<unsigned>((std::bit_width(v) + 7) / 8); }

// Appends at op.len and moves it on: 300 (0x012C) becomes 2C 01, while 0 adds nothing.
void put_minimal(std::uint64_t v, EncodedOp& op) {
  const unsigned n = minimal_len(v);
  for (unsigned i = 0; i < n; ++i) op.bytes[op.len++] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes that were left out count as zero, so an empty span gives 0. Callers must pass at most 8
// bytes, since a shift by 64 or more is undefined.
std::uint64_t read_minimal(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

[[noreturn]] void corrupt() { panic(messages::kCorruptOpLog); }

// The metadata byte is written last, once the payload length is known.
EncodedOp start_op() {
  EncodedOp op;
  op.len = 1;
  return op;
}

EncodedOp finish_op(EncodedOp op, std::uint8_t kind_bit) {
  // op.len counts the metadata byte, hence the minus one. The longest payload is 16 bytes, so the
  // length never reaches the kind bit.
  op.bytes[0] = static_cast<std::uint8_t>(kind_bit | (op.len - 1));
  return op;
}

}  // namespace

// Document 0 is the single byte 00; document 300 is 02 2C 01.
EncodedOp encode_doc_start(std::uint32_t doc) {
  EncodedOp op = start_op();
  put_minimal(doc, op);
  return finish_op(op, 0);
}

EncodedOp encode_numerical(NumericalValue value) {
  EncodedOp op = start_op();
  op.bytes[op.len++] = static_cast<std::uint8_t>(value.type);
  switch (value.type) {
    case NumericalType::I64: {
      const std::int64_t v = value.as_i64();
      // Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. Without it, -1
      // would take all eight bytes. The whole record for -1 is 42 00 01.
      put_minimal((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63), op);
      break;
    }
    case NumericalType::U64:
      put_minimal(value.bits, op);
      break;
    case NumericalType::F64:
      // Never shortened: a float's low bytes are rarely zero, and a fixed length keeps 0.0 and
      // -0.0 apart without a special case.
      for (int i = 0; i < 8; ++i) op.bytes[op.len++] = static_cast<std::uint8_t>(value.bits >> (8 * i));
      break;
  }
  return finish_op(op, kValueBit);
}

EncodedOp encode_bool(bool value) {
  EncodedOp op = start_op();
  // False is written out as a byte instead of being dropped, because next_bool treats an empty
  // payload as corrupt.
  op.bytes[op.len++] = value ? 1 : 0;
  return finish_op(op, kValueBit);
}

EncodedOp encode_ip(const Ipv6Addr& address) {
  EncodedOp op = start_op();
  std::memcpy(op.bytes.data() + 1, address.data(), 16);
  op.len = 17;
  return finish_op(op, kValueBit);
}

// Term 0 is the single byte 40, told apart from the start of document 0 only by the kind bit.
EncodedOp encode_term_id(std::uint32_t term_id) {
  EncodedOp op = start_op();
  put_minimal(term_id, op);
  return finish_op(op, kValueBit);
}

// The returned payload is a view into the log, not a copy, so the log's storage must outlive its
// use.
std::optional<std::pair<bool, std::span<const std::uint8_t>>> OpCursor::next_raw() {
  if (rest_.empty()) return std::nullopt;
  const std::uint8_t meta = rest_[0];
  if ((meta & 0x80) != 0) panic(messages::kInvalidOpMetadata);
  const std::size_t len = meta & 0x3F;
  // Must come before the subspan calls, which are undefined beyond the end of the span.
  if (rest_.size() < 1 + len) corrupt();
  const auto payload = rest_.subspan(1, len);
  rest_ = rest_.subspan(1 + len);
  return std::pair{(meta & kValueBit) != 0, payload};
}

template <class V>
ColumnOp<V> OpCursor::doc_start(std::span<const std::uint8_t> payload) {
  // A longer payload would lose its high bytes in the cast to 32 bits.
  if (payload.size() > 4) corrupt();
  ColumnOp<V> op;
  op.doc_start = true;
  op.doc = static_cast<std::uint32_t>(read_minimal(payload));
  return op;
}

std::optional<ColumnOp<NumericalValue>> OpCursor::next_numerical() {
  auto raw = next_raw();
  if (!raw) return std::nullopt;
  const auto [is_value, payload] = *raw;
  if (!is_value) return doc_start<NumericalValue>(payload);
  // One type byte plus at most eight bytes of code. A payload of just the type byte is valid and
  // means 0 for the integer types.
  if (payload.empty() || payload.size() > 9 || payload[0] > 2) corrupt();
  ColumnOp<NumericalValue> op;
  op.value.type = static_cast<NumericalType>(payload[0]);
  const std::uint64_t code = read_minimal(payload.subspan(1));
  // Undoes the zigzag: code 1 gives 0 ^ (0 - 1), all bits set, which is -1; code 2 gives 1.
  op.value.bits = op.value.type == NumericalType::I64 ? (code >> 1) ^ (0 - (code & 1)) : code;
  return op;
}

std::optional<ColumnOp<std::uint32_t>> OpCursor::next_u32() {
  auto raw = next_raw();
  if (!raw) return std::nullopt;
  const auto [is_value, payload] = *raw;
  if (!is_value) return doc_start<std::uint32_t>(payload);
  if (payload.size() > 4) corrupt();
  ColumnOp<std::uint32_t> op;
  op.value = static_cast<std::uint32_t>(read_minimal(payload));
  return op;
}

std::optional<ColumnOp<bool>> OpCursor::next_bool() {
  auto raw = next_raw();
  if (!raw) return std::nullopt;
  const auto [is_value, payload] = *raw;
  if (!is_value) return doc_start<bool>(payload);
  if (payload.empty()) corrupt();
  ColumnOp<bool> op;
  op.value = payload[0] == 1;
  return op;
}

std::optional<ColumnOp<Ipv6Addr>> OpCursor::next_ip() {
  auto raw = next_raw();
  if (!raw) return std::nullopt;
  const auto [is_value, payload] = *raw;
  if (!is_value) return doc_start<Ipv6Addr>(payload);
  if (payload.size() < 16) corrupt();
  ColumnOp<Ipv6Addr> op;
  std::memcpy(op.value.data(), payload.data(), 16);
  return op;
}

// Works in two passes: the first cuts the log into records tagged with their new document, the
// second writes them out in sorted order. With old_to_new = {1, 0}, the old document 1 comes out
// first as document 0. `out` is cleared while `log` is still being read, so the two must not share
// storage.
void remap_operations(std::span<const std::uint8_t> log, std::span<const std::uint32_t> old_to_new,
                      std::vector<std::uint8_t>& out) {
  // Positions are kept in 32 bits, which limits a log to 4 GiB.
  struct Record {
    std::uint32_t new_doc;
    std::uint32_t offset;  // of the operation in `log`; DocStart records are re-encoded instead
    std::uint8_t len;
    bool doc_start;
  };
  std::vector<Record> records;
  // New id of the latest DocStart; the values that follow inherit it.
  std::uint32_t current = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::uint8_t meta = log[pos];
    if ((meta & 0x80) != 0) panic(messages::kInvalidOpMetadata);
    const std::size_t len = 1 + (meta & 0x3F);
    if (pos + len > log.size()) corrupt();
    const bool is_doc_start = (meta & kValueBit) == 0;
    if (is_doc_start) {
      // `len` includes the metadata byte here, so 5 means a four-byte document id.
      if (len > 5) corrupt();
      const auto old_doc = static_cast<std::uint32_t>(read_minimal(log.subspan(pos + 1, len - 1)));
      if (old_doc >= old_to_new.size()) {
        panic(fmt::format(fmt::runtime(messages::kDocIdBeyondMapping), old_doc, old_to_new.size()));
      }
      current = old_to_new[old_doc];
    }
    records.push_back(
        Record{current, static_cast<std::uint32_t>(pos), static_cast<std::uint8_t>(len), is_doc_start});
    pos += len;
  }
  // Stable: a document's DocStart stays ahead of its values, and its values keep their order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.new_doc < b.new_doc; });
  out.clear();
  for (const Record& r : records) {
    if (r.doc_start) {
      // The new id may need a different number of bytes, as when 255 becomes 256, so the record
      // cannot be copied. Values do not contain the id and are copied unchanged.
      const EncodedOp op = encode_doc_start(r.new_doc);
      out.insert(out.end(), op.bytes.begin(), op.bytes.begin() + op.len);
    } else {
      out.insert(out.end(), log.begin() + r.offset, log.begin() + r.offset + r.len);
    }
  }
}

}  // namespace textrix::columnar
