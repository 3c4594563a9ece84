// The column operation log: the append-only bytes in which a column writer records, in order,
// where a document begins and which values it has. It lives in the writer's arena only and never
// reaches a file.
//
// One operation = a metadata byte (bit 7 always 0; bit 6: 0 DocStart, 1 Value; bits 5..0 the
// payload length) and its payload. Integers are "minimal little-endian": the little-endian bytes
// without the high zero bytes (the value 0 has no byte at all).
//   DocStart        the document id (0..4 bytes)                      00..04
//   numerical Value type byte (0 I64, 1 U64, 2 F64), then the code:   41..49
//                   I64 zigzag, U64 the value (both minimal), F64 all 8 bytes of the pattern
//   Bool Value      one byte, 1 true, 0 false                         41
//   IpAddr Value    the 16 octets, network order                      50
//   term id Value   the u32 term id (0..4 bytes)                      40..44
// DateTime columns record their timestamps as I64 values.
//
// The log never comes from outside the process, so a malformed operation is a bug: the decoders
// stop the process ("Invalid op metadata byte" for bit 7, "Corrupted column operation log" for
// the rest).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/columnar/reader/column_type.hpp"

namespace textrix::columnar {

// One encoded operation: at most 17 bytes, built on the stack.
struct EncodedOp {
  std::array<std::uint8_t, 17> bytes{};
  std::uint8_t len = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
};

EncodedOp encode_doc_start(std::uint32_t doc);
EncodedOp encode_numerical(NumericalValue value);
EncodedOp encode_bool(bool value);
EncodedOp encode_ip(const Ipv6Addr& address);
EncodedOp encode_term_id(std::uint32_t term_id);

// A decoded operation: a DocStart with its document, or a Value.
template <class V>
struct ColumnOp {
  bool doc_start = false;
  std::uint32_t doc = 0;  // DocStart
  V value{};              // Value
};

// Takes operations off the front of a log, one decoder per value form.
class OpCursor {
 public:
  explicit OpCursor(std::span<const std::uint8_t> log) : rest_(log) {}
  std::optional<ColumnOp<NumericalValue>> next_numerical();
  std::optional<ColumnOp<std::uint32_t>> next_u32();
  std::optional<ColumnOp<bool>> next_bool();
  std::optional<ColumnOp<Ipv6Addr>> next_ip();

 private:
  // The next operation's kind and payload; nothing at the end of the log.
  std::optional<std::pair<bool, std::span<const std::uint8_t>>> next_raw();
  template <class V>
  static ColumnOp<V> doc_start(std::span<const std::uint8_t> payload);

  std::span<const std::uint8_t> rest_;
};

// Rewrites `log` in a new document order: every operation goes to the new id of its document
// (old_to_new[old id]), sorted stably by new id, so each document's values keep their recorded
// order; the result replaces `out`. An old id with no entry in `old_to_new` is a caller error
// that stops the process.
void remap_operations(std::span<const std::uint8_t> log, std::span<const std::uint32_t> old_to_new,
                      std::vector<std::uint8_t>& out);

}  // namespace textrix::columnar
