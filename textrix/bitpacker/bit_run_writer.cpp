/*
 * Packs values into a 64-bit accumulator, lowest bits first; `write` spills it eight bytes at a
 * time, and `flush` must end the run to emit the remainder.
 */
#include "textrix/bitpacker/bit_run_writer.hpp"

#include <bit>

namespace textrix {
namespace {

void append_le64(std::uint64_t word, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

}  // namespace

// `countl_zero(0)` is 64, so 0 gives width 0; 255 gives 8, and 2^56 gives 57, widened to 64.
std::uint8_t bit_width_for(std::uint64_t amplitude) {
  const auto width = static_cast<std::uint8_t>(64 - std::countl_zero(amplitude));
  return width > 56 ? 64 : width;
}

void BitRunWriter::write(std::uint64_t value, std::uint8_t num_bits, std::vector<std::uint8_t>& out) {
  const unsigned w = pending_bits_;
  const unsigned total = w + num_bits;
  if (total > 64) {
    // total > 64 implies w > 0, so the shift by (64 - w) below stays under 64.
    pending_ |= value << w;
    append_le64(pending_, out);
    // Keeps the bits that did not fit: with w = 60 and a 10-bit value, 4 bits went out and 6 stay
    // pending.
    pending_ = value >> (64 - w);
    pending_bits_ = static_cast<std::uint8_t>(total - 64);
  } else if (total == 64) {
    pending_ |= value << w;  // w < 64 here: a width-64 value only arrives with w == 0
    append_le64(pending_, out);
    pending_ = 0;
    pending_bits_ = 0;
  } else if (num_bits > 0) {
    pending_ |= value << w;
    pending_bits_ = static_cast<std::uint8_t>(total);
  }
}

void BitRunWriter::flush(std::vector<std::uint8_t>& out) {
  // Rounds up: 13 pending bits give 2 bytes, the top 3 bits zero.
  const unsigned bytes = (pending_bits_ + 7u) / 8u;
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(pending_ >> (8 * i)));
  // `write` ORs into `pending_`, so stale bits would corrupt the next run.
  pending_ = 0;
  pending_bits_ = 0;
}

}  // namespace textrix
