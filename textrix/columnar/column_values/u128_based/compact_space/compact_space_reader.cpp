/*
 * Stores a column of 128-bit values as small bit-packed codes and reads it back. The values
 * covered by a sorted list of ranges are numbered upwards from 1, so comparing two codes gives the
 * same answer as comparing their values. Writing builds the ranges from the distinct values, packs
 * one code per row and puts the ranges in a footer. Opening goes the other way: it strips the
 * header, finds the footer from the end of the block, rebuilds the ranges and checks each row's
 * code once. The reads after that do no checks of their own, and the two column views wrap the
 * same reader, one giving addresses and the other raw codes.
 */
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space_reader.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "textrix/bitpacker/bit_run_reader.hpp"
#include "textrix/bitpacker/bit_run_writer.hpp"
#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/build_compact_space.hpp"
#include "textrix/columnar/column_values/u64_based/column_stats.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"

namespace textrix::columnar {
namespace {

constexpr std::uint8_t kCompactSpaceCode = 1;

IoError error(IoErrorKind kind, std::string_view message) {
  return IoError::custom(kind, std::string(message));
}
IoError invalid_data(std::string_view message) { return error(IoErrorKind::InvalidData, message); }

// Needs four readable bytes at p. Each byte is widened to 32 unsigned bits before its shift,
// because a plain byte would become a signed int and the shift by 24 could reach its sign bit.
std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The ranges of the footer, rebuilt from their deltas. Rejects lists that are empty, that go
// backwards or wrap, or whose codes would not fit 32 bits: readers rely on sorted, disjoint
// ranges with consecutive codes.
std::expected<CompactSpace, IoError> read_ranges(std::span<const std::uint8_t>& cursor) {
  auto count = read_vint_u64(cursor);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(invalid_data(messages::kCorruptCompactSpace));
  std::vector<CodeSpan> ranges;
  // A range takes at least two bytes, one per VInt, so a damaged count cannot reserve much more
  // than the remaining bytes could describe.
  ranges.reserve(std::min<std::uint64_t>(*count, cursor.size() / 2 + 1));
  u128 previous_end = 0;
  std::uint64_t next_code = 1;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto gap = read_vint_u128(cursor);
    if (!gap) return std::unexpected(gap.error());
    auto length = read_vint_u128(cursor);
    if (!length) return std::unexpected(length.error());
    // Example: the pairs (5, 2) and (10, 0) give 5..7 with codes 1 to 3, then 17..17 with code 4.
    const u128 start = previous_end + *gap;
    const u128 end = start + *length;
    // A gap of 0 would make this range start on the last value of the one before, giving that
    // value two codes. Only the first range may have it, since a column may start at value 0.
    const bool overlaps = i > 0 && *gap == 0;
    const bool wraps = start < previous_end || end < start;
    if (overlaps || wraps || *length >= (u128{1} << 32)) {
      return std::unexpected(invalid_data(messages::kCorruptCompactSpace));
    }
    ranges.push_back(CodeSpan{start, end, static_cast<std::uint32_t>(next_code)});
    // The length was found to be below 2^32 above, so narrowing it to 64 bits loses nothing. The +
    // 1 is there because both ends of a range are included.
    next_code += static_cast<std::uint64_t>(*length) + 1;
    // next_code is one past the last code given out, so 2^32 itself is still allowed: the last
    // code is then 2^32 - 1. A further range would push it over the limit and be refused.
    if (next_code > (std::uint64_t{1} << 32)) {
      return std::unexpected(invalid_data(messages::kCorruptCompactSpace));
    }
    previous_end = end;
  }
  return CompactSpace(std::move(ranges));
}

// Shows the stored numbers as addresses. A range filter converts just its two bounds and then
// compares stored numbers, which relies on the mapping keeping the order of addresses.
class Ipv6View final : public ColumnValuesBase<Ipv6View, Ipv6Addr> {
 public:
  explicit Ipv6View(CompactSpaceReader reader) : reader_(std::move(reader)) {}
  Ipv6Addr get_val(std::uint32_t row) const override {
    return Ipv6Mapping::from_stored(reader_.get_val(row));
  }
  void get_row_ids_for_value_range(Ipv6Addr low, Ipv6Addr high, std::uint32_t row_start,
                                   std::uint32_t row_end, std::vector<std::uint32_t>& output) const override {
    reader_.row_ids_in_value_range(Ipv6Mapping::to_stored(low), Ipv6Mapping::to_stored(high), row_start,
                                   row_end, output);
  }
  Ipv6Addr min_value() const override { return Ipv6Mapping::from_stored(reader_.min_value()); }
  Ipv6Addr max_value() const override { return Ipv6Mapping::from_stored(reader_.max_value()); }
  std::uint32_t num_vals() const override { return reader_.num_vals(); }

 private:
  CompactSpaceReader reader_;
};

class CompactCodeView final : public ColumnValuesBase<CompactCodeView, std::uint64_t> {
 public:
  explicit CompactCodeView(CompactSpaceReader reader)
      : reader_(std::move(reader)),
        min_code_(reader_.space().value_to_code(reader_.min_value()).value_or(0)),
        max_code_(reader_.space().value_to_code(reader_.max_value()).value_or(0)) {}
  std::uint64_t get_val(std::uint32_t row) const override { return reader_.code(row); }
  // Codes follow value order, so the range is applied to the codes themselves: mapping the
  // bounds to values first would cut them to 32 bits and fail on a bound of 0.
  void get_row_ids_for_value_range(std::uint64_t low, std::uint64_t high, std::uint32_t row_start,
                                   std::uint32_t row_end, std::vector<std::uint32_t>& output) const override {
    reader_.row_ids_in_code_range(low, high, row_start, row_end, output);
  }
  std::uint64_t min_value() const override { return min_code_; }
  std::uint64_t max_value() const override { return max_code_; }
  std::uint32_t num_vals() const override { return reader_.num_vals(); }

 private:
  // Must stay declared before the two codes: members are initialised in declaration order, and
  // both codes are looked up through this reader.
  CompactSpaceReader reader_;
  std::uint32_t min_code_;  // the opener checked that min and max are covered
  std::uint32_t max_code_;
};

// Strips the header, whose length is whatever the cursor moved, and opens the rest, so that the
// codes start at byte 0 of the reader's data. The header's num_vals is not passed on; the reader
// takes its row count from the footer.
std::expected<CompactSpaceReader, IoError> open_block(OwnedBytes block) {
  std::span<const std::uint8_t> cursor = block.as_slice();
  auto num_vals = read_u128_header(cursor);
  if (!num_vals) return std::unexpected(num_vals.error());
  const std::size_t header_len = block.size() - cursor.size();
  return CompactSpaceReader::open(block.slice(header_len, block.size()));
}

}  // namespace

std::expected<std::uint32_t, IoError> read_u128_header(std::span<const std::uint8_t>& cursor) {
  auto num_vals = read_vint_u64(cursor);
  if (!num_vals) return std::unexpected(num_vals.error());
  if (cursor.empty()) {
    return std::unexpected(error(IoErrorKind::UnexpectedEof, messages::kFailedToFillWholeBuffer));
  }
  const std::uint8_t code = cursor.front();
  cursor = cursor.subspan(1);
  if (code != kCompactSpaceCode) {
    // The text names the code read; the braces of the original template once reached the
    // message unfilled, which told nobody which code the damaged block held.
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, "Unknown code `" + std::to_string(code) + ".`"));
  }
  return static_cast<std::uint32_t>(*num_vals);
}

// Sorting and removing duplicates happens on a copy, because the rows must be packed in their
// original order: 9, 5, 9 gives the distinct values 5, 9 while the walk still yields 9, 5, 9.
std::expected<void, IoError> serialize_compact_space_values(std::span<const u128> values,
                                                            std::vector<std::uint8_t>& out) {
  std::vector<u128> distinct(values.begin(), values.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  SpanIter<u128> walk(values);
  return serialize_compact_space_stream(distinct, static_cast<std::uint32_t>(values.size()), walk, out);
}

std::expected<void, IoError> serialize_compact_space_stream(std::span<const u128> distinct,
                                                            std::uint32_t num_vals, ValueIter<u128>& values,
                                                            std::vector<std::uint8_t>& out,
                                                            ByteSpill* spill) {
  auto space = build_compact_space(distinct, num_vals, kCompactSpaceCostPerBlank);
  if (!space) return std::unexpected(space.error());
  // With no values both bounds are stored as 0, and the check below then requires the space to
  // cover 0.
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  // The field width comes from the code of the largest value, so that code must also be the
  // highest in the space; otherwise a higher code might not fit its field. A mismatch is a
  // programming error and panics instead of returning an error.
  const auto max_code = space->value_to_code(max);
  if (!max_code || *max_code != space->max_code()) panic(messages::kMaxNotInCompactSpace);
  // A highest code of 4 gives 3-bit fields.
  const auto num_bits = static_cast<std::uint8_t>(std::bit_width(*max_code));

  // Without a spill nothing reaches `out` unless every value has a code.
  std::vector<std::uint8_t> block;
  append_vint(num_vals, block);
  block.push_back(kCompactSpaceCode);
  BitPacker packer;
  std::uint64_t count = 0;
  while (auto v = values.next()) {
    const auto code = space->value_to_code(*v);
    if (!code) return std::unexpected(invalid_data(messages::kNoCompactCode));
    packer.write(*code, num_bits, block);
    // The size is looked at once every 4096 rows, and finished bytes move on only when enough have
    // gathered. Once a chunk has been drained it cannot be taken back, so a later value without a
    // code can leave part of a block behind in the spill.
    if (spill != nullptr && (++count & 4095) == 0 && block.size() >= kSpillBytes) {
      out.insert(out.end(), block.begin(), block.end());
      block.clear();
      spill->drain(out);
    }
  }
  // Writes the bits that do not fill a whole byte yet, so that the footer starts on a byte
  // boundary.
  packer.flush(block);

  std::vector<std::uint8_t> footer(8, 0);  // reserved u64
  write_vint_u128(min, footer);
  write_vint_u128(max, footer);
  write_vint_u128(num_vals, footer);
  footer.push_back(num_bits);
  append_vint(space->ranges().size(), footer);
  u128 previous_end = 0;
  for (const CodeSpan& range : space->ranges()) {
    // The inverse of read_ranges: each start is written relative to the end before it, and the
    // first relative to 0. The ranges must be ascending and disjoint, or these unsigned
    // subtractions would wrap.
    write_vint_u128(range.start - previous_end, footer);
    write_vint_u128(range.end - range.start, footer);
    previous_end = range.end;
  }
  block.insert(block.end(), footer.begin(), footer.end());
  const auto footer_len = static_cast<std::uint32_t>(footer.size());
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(footer_len >> (8 * i)));
  out.insert(out.end(), block.begin(), block.end());
  return {};
}

// The footer is located from the end of the block, so the length checks have to come before the
// subtractions that depend on them.
std::expected<CompactSpaceReader, IoError> CompactSpaceReader::open(OwnedBytes data) {
  const std::span<const std::uint8_t> bytes = data.as_slice();
  if (bytes.size() < 4) return std::unexpected(invalid_data(messages::kCorruptCompactFooter));
  const std::uint32_t footer_len = read_le32(bytes.data() + bytes.size() - 4);
  if (footer_len < 8) {
    return std::unexpected(error(IoErrorKind::UnexpectedEof, messages::kFailedToFillWholeBuffer));
  }
  if (footer_len > bytes.size() - 4) {
    return std::unexpected(invalid_data(messages::kCorruptCompactFooter));
  }
  // In a block of 100 bytes with a footer length of 30, the codes take bytes 0 to 65, the reserved
  // u64 starts at 66, and the cursor covers bytes 74 to 95, stopping before the length field.
  const std::size_t codes_len = bytes.size() - 4 - footer_len;
  std::span<const std::uint8_t> cursor = bytes.subspan(codes_len + 8, footer_len - 8);

  CompactSpaceReader reader;
  auto min_value = read_vint_u128(cursor);
  if (!min_value) return std::unexpected(min_value.error());
  auto max_value = read_vint_u128(cursor);
  if (!max_value) return std::unexpected(max_value.error());
  auto num_vals = read_vint_u128(cursor);
  if (!num_vals) return std::unexpected(num_vals.error());
  if (cursor.empty()) {
    return std::unexpected(error(IoErrorKind::UnexpectedEof, messages::kFailedToFillWholeBuffer));
  }
  const std::uint8_t num_bits = cursor.front();
  cursor = cursor.subspan(1);
  if (!is_valid_bit_width(num_bits)) return std::unexpected(invalid_data(messages::kInvalidBitWidth));
  auto space = read_ranges(cursor);
  if (!space) return std::unexpected(space.error());

  // Everything that reads through the cursor is finished by now; the cursor views the bytes of
  // data, which is given away here.
  reader.data_ = std::move(data);
  reader.space_ = std::move(*space);
  reader.min_value_ = *min_value;
  reader.max_value_ = *max_value;
  reader.num_vals_ = static_cast<std::uint32_t>(*num_vals);
  reader.num_bits_ = num_bits;
  reader.mask_ = bit_mask(num_bits);

  // One pass over the codes at open, so that no later read can meet a code without a value
  // (which would leave `get_val` nothing sound to return) and no scan runs into the footer.
  if (packed_len(reader.num_vals_, num_bits) > codes_len || !reader.space_.value_to_code(reader.min_value_) ||
      !reader.space_.value_to_code(reader.max_value_)) {
    return std::unexpected(invalid_data(messages::kCorruptCompactCode));
  }
  const std::uint64_t max_code = reader.space_.max_code();
  const auto codes = reader.data_.as_slice();
  for (std::uint32_t row = 0; row < reader.num_vals_; ++row) {
    const std::uint64_t code = read_field(codes, row, num_bits, reader.mask_);
    // Codes start at 1, so a field of 0 belongs to no value. With a highest code of 4 the 3-bit
    // fields could also hold 5, 6 or 7, and those are refused too.
    if (code == 0 || code > max_code) {
      return std::unexpected(invalid_data(messages::kCorruptCompactCode));
    }
  }
  return reader;
}

void CompactSpaceReader::row_ids_in_value_range(u128 from, u128 to, std::uint32_t start, std::uint32_t end,
                                                std::vector<std::uint32_t>& out) const {
  if (to < from) return;
  end = std::min(end, num_vals_);
  const auto& ranges = space_.ranges();
  if (ranges.empty()) return;
  // A failed lookup gives the index of the first range above the bound, which is also the number
  // of ranges below it.
  const auto a = space_.value_to_code(from);
  const auto b = space_.value_to_code(to);
  // Both bounds in the same gap: no value of the column lies between them.
  if (!a && !b && a.error() == b.error()) return;
  // A bound in a gap moves inwards: from goes up to the next range, to goes down to the end of the
  // previous one. With 5..7 as codes 1 to 3 and 17 as code 4, the query [6, 10] becomes codes 2 to
  // 3 and [8, 20] becomes 4 to 4. Neither index can leave the list: from beyond the last range, or
  // to before the first, puts both bounds in the same gap, which has already returned.
  const std::uint32_t from_code = a ? *a : ranges[a.error()].first_code;
  const std::uint32_t to_code = b ? *b : ranges[b.error() - 1].compact_end();
  row_ids_in_code_range(from_code, to_code, start, end, out);
}

void CompactSpaceReader::row_ids_in_code_range(std::uint64_t low, std::uint64_t high, std::uint32_t start,
                                               std::uint32_t end, std::vector<std::uint32_t>& out) const {
  // Cleared before the tests below, so an empty code range or row window gives an empty result and
  // not the caller's old rows.
  out.clear();
  if (low > high) return;
  end = std::min(end, num_vals_);
  if (start >= end) return;
  // The opener checked that the codes of all num_vals rows lie inside the data.
  bitunpacker_get_ids_for_value_range(BitUnpacker(num_bits_), low, high, start, end, data_.as_slice(), out);
}

std::expected<ColumnValuesPtr<Ipv6Addr>, IoError> open_compact_space_ipv6_values(OwnedBytes block) {
  auto reader = open_block(std::move(block));
  if (!reader) return std::unexpected(reader.error());
  return std::make_shared<Ipv6View>(std::move(*reader));
}

std::expected<ColumnValuesPtr<std::uint64_t>, IoError> open_compact_space_code_values(OwnedBytes block) {
  auto reader = open_block(std::move(block));
  if (!reader) return std::unexpected(reader.error());
  return std::make_shared<CompactCodeView>(std::move(*reader));
}

}  // namespace textrix::columnar
