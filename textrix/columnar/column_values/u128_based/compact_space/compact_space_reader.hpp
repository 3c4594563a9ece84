// The compact-space value block of a u128 column (IPv6 addresses) and its reader.
//
//   header  VInt num_vals, u8 codec code (1 = compact space, the only code)
//   codes   the compact code of every row, num_bits wide, bit-packed in row order
//   footer  u64 reserved 0, VIntU128 min_value, VIntU128 max_value, VIntU128 num_vals,
//           u8 num_bits, VInt range count, per range VIntU128 (start - previous end; the
//           first: start) and VIntU128 (end - start)
//   u32 LE  footer length, from the reserved u64 through the last range
// `first_code` is not stored: it is 1 plus the running sum of the range lengths.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/byte_spill.hpp"
#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space.hpp"
#include "textrix/columnar/column_values/u64_based/field_read.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar {

// Cost of one cut gap in footer bits, used by both writers.
inline constexpr std::uint64_t kCompactSpaceCostPerBlank = 36;

// Reads the u128 header from the front of `cursor` and advances past the code byte; gives
// num_vals. Errors: a cut VInt, InvalidData "Reach end of buffer while reading VInt"; no code
// byte, UnexpectedEof "failed to fill whole buffer"; another code, InvalidData
// "Unknown code `{code}.`" with the code's number.
std::expected<std::uint32_t, IoError> read_u128_header(std::span<const std::uint8_t>& cursor);

// Appends the whole value block (header, codes, footer) of `values` in row order.
// Error: InvalidInput "assertion failed: amplitude_bits <= 32" when the distinct values cannot
// be coded in 32 bits; nothing is appended then.
std::expected<void, IoError> serialize_compact_space_values(std::span<const u128> values,
                                                            std::vector<std::uint8_t>& out);

// The same block from the column's distinct values (strictly ascending), its number of values and
// a walk over those values in row order: only the distinct values are held, and with `spill` the
// codes reach it as they are packed. Errors as above, and InvalidData "Could not convert value to
// compact_space. This is a bug." for a value that is not among the distinct ones.
std::expected<void, IoError> serialize_compact_space_stream(std::span<const u128> distinct_sorted,
                                                            std::uint32_t num_vals, ValueIter<u128>& values,
                                                            std::vector<std::uint8_t>& out,
                                                            ByteSpill* spill = nullptr);

// An opened compact-space block. Immutable; thread-safe. The opener has checked that every
// row's code and the stored minimum and maximum lie inside the ranges, so reads never meet a
// code without a value.
class CompactSpaceReader {
 public:
  std::uint32_t code(std::uint32_t row) const {
    return static_cast<std::uint32_t>(read_field(data_.as_slice(), row, num_bits_, mask_));
  }
  u128 get_val(std::uint32_t row) const { return space_.code_to_value(code(row)).value_or(0); }

  // Rows of [start, min(end, num_vals)) whose value lies in [from, to]; replaces `out`, or
  // leaves it untouched when no row can match.
  void row_ids_in_value_range(u128 from, u128 to, std::uint32_t start, std::uint32_t end,
                              std::vector<std::uint32_t>& out) const;
  // Rows of [start, min(end, num_vals)) whose code lies in [low, high]; replaces `out`.
  void row_ids_in_code_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                             std::vector<std::uint32_t>& out) const;

  u128 min_value() const { return min_value_; }
  u128 max_value() const { return max_value_; }
  std::uint32_t num_vals() const { return num_vals_; }
  std::uint32_t num_bits() const { return num_bits_; }
  const CompactSpace& space() const { return space_; }

  // Opens the block after the u128 header (codes and footer). Errors: footer length below 8,
  // or a footer cut before num_bits: UnexpectedEof "failed to fill whole buffer"; a VInt running
  // past the footer: InvalidData "Reach end of buffer while reading VInt"; fewer than 4 bytes, a
  // footer length beyond the block, an invalid width, ranges out of order, or a code outside
  // the ranges: InvalidData.
  static std::expected<CompactSpaceReader, IoError> open(OwnedBytes data);

 private:
  OwnedBytes data_;  // codes from byte 0, footer behind them
  CompactSpace space_;
  u128 min_value_ = 0;
  u128 max_value_ = 0;
  std::uint32_t num_vals_ = 0;
  std::uint32_t num_bits_ = 0;
  std::uint64_t mask_ = 0;
};

// The typed IPv6 column over a whole u128 value block (header included).
std::expected<ColumnValuesPtr<Ipv6Addr>, IoError> open_compact_space_ipv6_values(OwnedBytes block);
// The same column seen as its compact codes (u64). Its value-range filter works on codes.
std::expected<ColumnValuesPtr<std::uint64_t>, IoError> open_compact_space_code_values(OwnedBytes block);

}  // namespace textrix::columnar
