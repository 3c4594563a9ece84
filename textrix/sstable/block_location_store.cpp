/*
 * Turns runs of consecutive block locations into fixed-size headers plus bit-packed deviations,
 * and recovers single locations, or the block of an ordinal, from them. The writer buffers
 * locations and encodes them when a store block is full or when serialize asks for the rest; each
 * header records where its packed run begins. The reader checks the headers once in open, and the
 * lookups rely on that. Both sides must agree on field order, on the deviation shift and on the
 * interleaving of starts and ordinals.
 */
#include "textrix/sstable/block_location_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "textrix/bitpacker/bit_run_reader.hpp"
#include "textrix/bitpacker/bit_run_writer.hpp"

namespace textrix {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> d, std::size_t at, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

// value - slope * i + 2^(width - 1), wrapping and cut to the width: the reader subtracts the
// same shift. Widths come from `block_store_fit_line`, so they are at least 1.
std::uint64_t deviation(std::uint64_t value, std::uint32_t slope, std::uint64_t i, std::uint8_t width) {
  // With value 22, slope 10, i 2 and width 3 this gives 22 - 20 + 4 = 6, and the reader gets 20 +
  // 6 - 4 = 22 back.
  const std::uint64_t v = value - std::uint64_t{slope} * i + (std::uint64_t{1} << (width - 1));
  // Shifting a 64-bit value by 64 is undefined, so the full width skips the mask.
  return width >= 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

}  // namespace

std::pair<std::uint32_t, std::uint8_t> block_store_fit_line(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
  // The slope is taken through the points of largest and smallest v / i, so that the line
  // deviates about equally above and below; the rounding below picks the nearest integer.
  std::uint32_t q_max = 0, q_min = std::numeric_limits<std::uint32_t>::max();
  // These stay when pairs is empty, as for the ordinals of a store block with one block: den is
  // then 2, not 0, and the slope 0.
  std::pair<std::uint64_t, std::uint64_t> a{1, 0}, b{1, 0};
  for (const auto& p : pairs) {
    const auto q = static_cast<std::uint32_t>(p.second / p.first);
    if (q >= q_max) {
      q_max = q;
      a = p;
    }
    if (q <= q_min) {
      q_min = q;
      b = p;
    }
  }
  // Pairs (1,10), (2,22), (3,30) have quotients 10, 11, 10. On ties the later pair wins, so a is
  // (2,22) and b is (3,30); the slope is (22 + 30 + 2) / 5 = 10.
  const std::uint64_t den = a.first + b.first;
  const auto slope = static_cast<std::uint32_t>((a.second + b.second + den / 2) / den);
  std::uint64_t d = 0;
  for (const auto& p : pairs) {
    const auto diff = static_cast<std::int64_t>(p.second - std::uint64_t{slope} * p.first);
    d = std::max(d, static_cast<std::uint64_t>(diff < 0 ? -diff : diff));
  }
  // The extra bit holds the sign: a largest deviation of 2 needs 2 + 1 = 3 bits, and the shift by
  // 4 keeps -2..2 within 2..6.
  return {slope, static_cast<std::uint8_t>(bit_width_for(d) + 1)};
}

void BlockLocationStoreWriter::add_checkpoint(const BlockLocation& location) {
  pending_.push_back(location);
  if (pending_.size() == kStoreBlockLen) flush_store_block();
}

// Encodes the pending locations as one store block. Only the last end is kept, and block_location
// takes the other ends from the next start, so blocks must be added in order and without gaps.
void BlockLocationStoreWriter::flush_store_block() {
  if (pending_.empty()) return;
  const BlockLocation ref = pending_.front();
  const std::size_t c = pending_.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starts, ords;
  for (std::size_t i = 1; i < c; ++i) {
    starts.emplace_back(i, pending_[i].start - ref.start);
    ords.emplace_back(i, pending_[i].first_ord - ref.first_ord);
  }
  const std::uint64_t end_rel = pending_.back().end - ref.start;
  // The last end is fitted like the start of a block number c, so starts has one pair more than
  // ords.
  starts.emplace_back(c, end_rel);
  const auto [start_slope, start_width] = block_store_fit_line(starts);
  const auto [ord_slope, ord_width] = block_store_fit_line(ords);
  // Taken before any bits are written, so it points at the first byte of this run. The order and
  // sizes of these fields must match meta_at.
  put_le(meta_, packed_.size(), 8);
  put_le(meta_, ref.start, 8);
  put_le(meta_, ref.first_ord, 8);
  put_le(meta_, start_slope, 4);
  put_le(meta_, ord_slope, 4);
  put_le(meta_, ord_width, 1);
  put_le(meta_, start_width, 1);
  put_le(meta_, c - 1, 2);
  BitRunWriter writer;
  for (std::size_t i = 1; i < c; ++i) {
    writer.write(deviation(starts[i - 1].second, start_slope, i, start_width), start_width, packed_);
    writer.write(deviation(ords[i - 1].second, ord_slope, i, ord_width), ord_width, packed_);
  }
  writer.write(deviation(end_rel, start_slope, c, start_width), start_width, packed_);
  writer.flush(packed_);
  pending_.clear();
}

void BlockLocationStoreWriter::serialize(std::vector<std::uint8_t>& out) {
  flush_store_block();
  put_le(out, meta_.size(), 8);
  out.insert(out.end(), meta_.begin(), meta_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
}

struct BlockLocationStore::Meta {
  std::uint64_t packed_offset, ref_start, ref_first_ord;
  std::uint32_t start_slope, ord_slope;
  std::uint8_t ord_width, start_width;
  std::uint16_t count_minus_one;
};

// Does no bounds check: s must be below the number of headers, which the callers ensure.
BlockLocationStore::Meta BlockLocationStore::meta_at(std::uint64_t s) const {
  const std::size_t at = s * kStoreBlockMetaBytes;
  return {get_le(meta_, at, 8),
          get_le(meta_, at + 8, 8),
          get_le(meta_, at + 16, 8),
          static_cast<std::uint32_t>(get_le(meta_, at + 24, 4)),
          static_cast<std::uint32_t>(get_le(meta_, at + 28, 4)),
          static_cast<std::uint8_t>(meta_[at + 32]),
          static_cast<std::uint8_t>(meta_[at + 33]),
          static_cast<std::uint16_t>(get_le(meta_, at + 34, 2))};
}

std::optional<BlockLocationStore> BlockLocationStore::open(std::span<const std::uint8_t> meta,
                                                           std::span<const std::uint8_t> packed) {
  if (meta.size() % kStoreBlockMetaBytes != 0) return std::nullopt;
  BlockLocationStore store;
  store.meta_ = meta;
  store.packed_ = packed;
  const std::uint64_t count = meta.size() / kStoreBlockMetaBytes;
  for (std::uint64_t s = 0; s < count; ++s) {
    const Meta m = store.meta_at(s);
    // block_location shifts by start_width - 1, so 0 is refused; an ordinal width of 0 is accepted
    // and read there with a shift of 0.
    if (m.start_width == 0 || m.start_width > 56 || m.ord_width > 56) return std::nullopt;
    // Lookups find a store block by dividing by 128, which works only if all before the last are
    // full.
    if (s + 1 < count && m.count_minus_one != kStoreBlockLen - 1) return std::nullopt;
    // With 127 further blocks and widths 10 and 5, the run takes 127 * 15 + 10 = 1915 bits, or 240
    // bytes.
    const std::uint64_t bits =
        std::uint64_t{m.count_minus_one} * (m.start_width + m.ord_width) + m.start_width;
    // Testing the offset first keeps the subtraction from wrapping.
    if (m.packed_offset > packed.size() || (bits + 7) / 8 > packed.size() - m.packed_offset) {
      return std::nullopt;
    }
    store.num_blocks_ += std::uint64_t{m.count_minus_one} + 1;
  }
  return store;
}

std::optional<BlockLocation> BlockLocationStore::block_location(std::uint64_t n) const {
  const std::uint64_t s = n / kStoreBlockLen, k = n % kStoreBlockLen;
  if ((s + 1) * kStoreBlockMetaBytes > meta_.size()) return std::nullopt;
  const Meta m = meta_at(s);
  if (k > m.count_minus_one) return std::nullopt;
  const auto run = packed_.subspan(m.packed_offset);
  const std::uint64_t w = std::uint64_t{m.start_width} + m.ord_width;
  const BitRunReader start_reader(m.start_width), ord_reader(m.ord_width);
  const std::uint64_t shift_s = std::uint64_t{1} << (m.start_width - 1);
  const std::uint64_t shift_o = m.ord_width ? std::uint64_t{1} << (m.ord_width - 1) : 0;
  // Pair j belongs to block j + 1, because the location of block 0 is in the header.
  auto r = [&](std::uint64_t j) { return start_reader.get_at_bit(j * w, run); };
  auto o = [&](std::uint64_t j) { return ord_reader.get_at_bit(j * w + m.start_width, run); };
  BlockLocation loc;
  if (k == 0) {
    loc.start = m.ref_start;
    loc.first_ord = m.ref_first_ord;
  } else {
    loc.start = m.ref_start + std::uint64_t{m.start_slope} * k + r(k - 1) - shift_s;
    loc.first_ord = m.ref_first_ord + std::uint64_t{m.ord_slope} * k + o(k - 1) - shift_o;
  }
  // The end is the start of block k + 1; for the last block this position holds the packed end
  // deviation instead.
  loc.end = m.ref_start + std::uint64_t{m.start_slope} * (k + 1) + r(k) - shift_s;
  return loc;
}

// Searches the headers first and then one store block, both by halving, so first ordinals must
// ascend.
std::uint64_t BlockLocationStore::locate_ordinal(std::uint64_t ord) const {
  const std::uint64_t count = meta_.size() / kStoreBlockMetaBytes;
  if (count == 0) return 0;
  // Last store block whose reference ordinal is not above `ord`.
  std::uint64_t lo = 0, hi = count;  // answer in [lo, hi)
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (meta_at(mid).ref_first_ord <= ord)
      lo = mid;
    else
      hi = mid;
  }
  const Meta m = meta_at(lo);
  if (m.ref_first_ord == ord) return lo * kStoreBlockLen;
  // Inside it: count the blocks 1..c-1 whose first ordinal is not above `ord`.
  std::uint64_t a = 1, b = std::uint64_t{m.count_minus_one} + 1;  // search [a, b)
  while (a < b) {
    const std::uint64_t mid = a + (b - a) / 2;
    // mid stays within 1..count_minus_one, so block_location has a value here.
    if (block_location(lo * kStoreBlockLen + mid)->first_ord <= ord)
      a = mid + 1;
    else
      b = mid;
  }
  // a is the first block above ord, so the answer is the one before it: lo 2 and a 5 give 2 * 128
  // + 4 = 260.
  return lo * kStoreBlockLen + (a - 1);
}

}  // namespace textrix
