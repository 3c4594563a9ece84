// Writer of bit runs: unsigned integers stored in a fixed number of bits each, back to back, with
// no byte alignment between values.
//
// Bit order: value k of a run of width w occupies run bits k*w .. k*w + w - 1, where run bit j is
// bit (j mod 8) of byte (j div 8), counted from the least significant bit. A run has no header:
// its width and its value count belong to whoever owns the run. The reader is `BitRunReader`.
#pragma once

#include <cstdint>
#include <vector>

namespace textrix {

// The width that holds every value from 0 to `amplitude`: 0 for 0, otherwise the number of
// significant bits, except that anything above 56 bits is widened to 64. Widths 57 to 63 never
// occur, because the reader fetches every value of at most 56 bits with one 8-byte load from any
// bit offset 0..7, and a 64-bit value always starts on a byte boundary.
std::uint8_t bit_width_for(std::uint64_t amplitude);

// Appends values to a byte vector. Not thread-safe; one writer per run (or per sequence of runs
// that share one vector, each ended with `flush`).
class BitRunWriter {
 public:
  // Appends the low `num_bits` bits of `value` (0..64). The caller guarantees that the value fits
  // the width; higher bits would corrupt the next value. Whole 8-byte groups are emitted as they
  // fill; width 0 appends nothing.
  void write(std::uint64_t value, std::uint8_t num_bits, std::vector<std::uint8_t>& out);

  // Emits the pending bits as the fewest whole bytes (at most 8) and resets the writer, so that
  // the next value starts on a byte boundary. Nothing is written when no bits are pending.
  void flush(std::vector<std::uint8_t>& out);

  // Bits written but not yet emitted (0..63).
  std::uint8_t pending_bits() const { return pending_bits_; }

 private:
  std::uint64_t pending_ = 0;      // oldest bits in the low positions
  std::uint8_t pending_bits_ = 0;  // valid bits in pending_, 0..63 between calls
};

// The column codecs know the writer under this name.
using BitPacker = BitRunWriter;

}  // namespace textrix
